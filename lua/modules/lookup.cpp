/*
 * Lets scripts ask the host program's delegate for list lookups and value checks. Each call parses
 * a "type@tag" list name and an optional table of string parameters, then starts a wait on the
 * calling coroutine. It hands the request to the delegate stored in the state, makes the returned
 * forget function the wait's canceller, and yields. The coroutine-wrapped callback answers the
 * wait with a closure that later pushes a table of strings, a boolean or an exception.
 * raise_or_return takes that answer on resumption and raises the exception.
 */
#include "lua/modules/lookup.hpp"

#include <stdexcept>

#include "common/log_hook.hpp"
#include "lua/binding/native_errors.hpp"
#include "lua/binding/registry.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/library_work.hpp"
#include "lua/coroutines/coroutine.hpp"

namespace kv::lua::lookup {

namespace {

// Raises a Lua error when no delegate was stored with set_delegate. luaL_error does not return, so
// the dereference is reached only with a delegate.
delegate_t& checked_delegate(lua_State* L)
{
    delegate_t* delegate = get_delegate(L);
    if (delegate == nullptr)
        luaL_error(L, "No lookup delegate is set");
    return *delegate;
}

// Turns the delegate's exception into a runtime_error whose message is the prefix plus the
// original text, for example "Lookup: " followed by it, and pushes it for lua_error to raise.
void push_failure(lua_State* L, const char* prefix, const std::exception_ptr& e)
{
    push_exception(L, std::make_exception_ptr(std::runtime_error(prefix + kv::util::exception_message(e))));
}

// The answers are pushed by the continuation, inside the waiting thread.
void on_lookup_result(const kv::lua::coroutine_t::wait_ticket_t& wait, std::exception_ptr e,
                      std::vector<std::string> values)
{
    wait.answer([e = std::move(e), values = std::move(values)](lua_State* L) {
        if (e) {
            push_failure(L, "Lookup: ", e);
            return;
        }
        // The values become a sequence 1..n in the delegate's order. An empty vector gives an
        // empty table, not nil.
        lua_createtable(L, static_cast<int>(values.size()), 0);
        lua_Integer i = 0;
        for (const auto& value : values) {
            lua_pushlstring(L, value.data(), value.size());
            lua_rawseti(L, -2, ++i);
        }
    });
}

void on_check_result(const kv::lua::coroutine_t::wait_ticket_t& wait, std::exception_ptr e, bool found)
{
    wait.answer([e = std::move(e), found](lua_State* L) {
        if (e)
            push_failure(L, "Check: ", e);
        else
            lua_pushboolean(L, found);
    });
}

// Successful answers are a table or a boolean, so a userdata answer can only be a pushed
// exception, and it is raised. Otherwise the one answer is returned.
int raise_or_return(lua_State* L, int, lua_KContext id)
{
    kv::lua::coroutine_t::take_answer(L, id);
    if (lua_type(L, -1) == LUA_TUSERDATA)
        return lua_error(L);
    return 1;
}

} // namespace

void set_delegate(lua_State* L, delegate_t* delegate)
{
    set_host_pointer(L, delegate_key, delegate);
}

delegate_t* get_delegate(lua_State* L)
{
    return host_pointer<delegate_t>(L, delegate_key);
}

void register_module(lua_State* L)
{
    luaL_requiref(L, "morva.lookup", open_module, 0);
    lua_pop(L, 1);
}

int open_module(lua_State* L)
{
    const luaL_Reg functions[] = {
        {"lookup", lookup},
        {"check", check},
        {nullptr, nullptr},
    };
    luaL_newlib(L, functions);
    apply_make_const(L);
    return 1;
}

std::pair<std::string, std::string> parse_list_name(lua_State* L, int i)
{
    const std::string name = to_string_or_meta(L, i);
    const auto at = name.find('@');
    // luaL_argerror does not return. "ip@blocked" splits into "ip" and "blocked", and "a@b@c" into
    // "a" and "b@c".
    if (at == std::string::npos)
        luaL_argerror(L, i, "at character not found");
    return {name.substr(0, at), name.substr(at + 1)};
}

params_t read_params(lua_State* L, int i)
{
    params_t params;
    // An absent argument gives empty params. An explicit nil counts as present and fails the table
    // check.
    if (lua_gettop(L) < i)
        return params;
    luaL_checktype(L, i, LUA_TTABLE);
    lua_pushnil(L);
    while (lua_next(L, i) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
            luaL_argerror(L, i, "all keys and values must be strings");
        // The bytes of each key and value are charged before they are copied out of the state.
        charge_copied_value(L, lua_rawlen(L, -2) + lua_rawlen(L, -1));
        // Lower-casing can merge "Key" and "key". emplace keeps whichever lua_next visits first,
        // and Lua does not fix that order.
        params.emplace(lower_case(to_string(L, -2)), to_string(L, -1)); // the first of equal keys stays
        lua_pop(L, 1);
    }
    return params;
}

int lookup(lua_State* L)
{
    // No structured bindings: clang before 16 cannot capture them in the lambda below.
    auto name = parse_list_name(L, 1);
    params_t params = read_params(L, 2);
    const auto wait = kv::lua::coroutine_t::begin_wait(L);
    delegate_t& delegate = checked_delegate(L);
    guarded(L, [&] {
        // The job goes with the wait when its coroutine is released first.
        wait.co->set_wait_canceller(
            delegate.lookup(std::move(name.first), std::move(name.second), std::move(params),
                            wait.co->wrap([wait](std::exception_ptr e, std::vector<std::string> values) {
                                on_lookup_result(wait, std::move(e), std::move(values));
                            })));
        return 0;
    });
    // Suspends the coroutine. raise_or_return runs once the callback's answer has been delivered.
    return kv::lua::coroutine_t::yield_wait(L, wait, raise_or_return);
}

int check(lua_State* L)
{
    // A non-string first argument, such as an IpAddress, is replaced in place by its __tostring
    // result, so to_string then reads text.
    if (lua_type(L, 1) != LUA_TSTRING) {
        if (luaL_callmeta(L, 1, "__tostring")) {
            lua_replace(L, 1);
        } else {
            push_exception(L, std::make_exception_ptr(std::runtime_error(
                                  "Check: first arg must be a string or have __tostring metamethod")));
            return lua_error(L);
        }
    }
    std::string value = to_string(L, 1);
    auto name = parse_list_name(L, 2);
    params_t params = read_params(L, 3);
    const auto wait = kv::lua::coroutine_t::begin_wait(L);
    delegate_t& delegate = checked_delegate(L);
    guarded(L, [&] {
        wait.co->set_wait_canceller(
            delegate.check(std::move(name.first), std::move(name.second), std::move(value), std::move(params),
                           wait.co->wrap([wait](std::exception_ptr e, bool found) {
                               on_check_result(wait, std::move(e), found);
                           })));
        return 0;
    });
    return kv::lua::coroutine_t::yield_wait(L, wait, raise_or_return);
}

} // namespace kv::lua::lookup
