/*
 * Makes the memory-limited state and fills the registry the bindings rely on: a loaded getter
 * function, the running read-only proxy factory, and the exception userdata's metatable.
 * init_runtime_registry has to run before apply_make_const or push_exception, since both read
 * those entries. The other helpers turn Lua values into text. Those meant for code outside every
 * protected call run any "__tostring" on a thread of their own, under a protected call and the
 * instruction budget.
 */
#include "lua/core/runtime.hpp"

#include <cstdlib>
#include <locale>
#include <new>
#include <stdexcept>

#include "common/log_hook.hpp"
#include "lua/containment/chunk_loading.hpp"
#include "lua/containment/finalizer_guard.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/core/registry.hpp"

namespace kv::lua {

namespace {

// A function of (table, key) returning table[key], metamethods honoured.
constexpr std::string_view table_getter_chunk = R"lua(local t, k = ...
return t[k]
)lua";

// Returns the read-only proxy factory. Keys starting with "~" or "_" are hidden.
constexpr std::string_view make_const_chunk = R"lua(local type, next, rawget, rawequal = type, next, rawget, rawequal
local tostring, error, setmetatable = tostring, error, setmetatable
local getmt = (debug and debug.getmetatable) or getmetatable

local function hidden(key)
  if type(key) ~= "string" then return false end
  local c = key:sub(1, 1)
  return c == "~" or c == "_"
end

local cache = setmetatable({}, { __mode = "k" })

local make_const
make_const = function(obj)
  local const = cache[obj]
  if const ~= nil then return const end
  const = {}
  local mt = { __metatable = true, object = obj }
  mt.__index = function(_, key)
    if hidden(key) then return nil end
    local val = obj[key]
    if type(val) == "table" then return make_const(val) end
    return val
  end
  mt.__newindex = function(_, key, val)
    if not hidden(key) then
      local omt = getmt(obj)
      if type(omt) == "table" and rawget(omt, "__newindex") ~= nil then
        obj[key] = val
        return
      end
    end
    error("Table modification is not allowed", 2)
  end
  mt.__concat = function(first, second)
    if rawequal(second, const) then return first .. obj end
    return obj .. second
  end
  mt.__tostring = function() return tostring(obj) end
  mt.__len = function() return #obj end
  mt.__pairs = function(c)
    local function iter(_, key)
      local k = key
      repeat
        k = next(obj, k)
      until k == nil or not hidden(k)
      if k == nil then return nil end
      return k, c[k]
    end
    return iter, c
  end
  setmetatable(const, mt)
  cache[obj] = const
  return const
end
return make_const
)lua";

// check_holder raises an argument error for any other value. The text is built inside guarded, so
// a throwing exception_message becomes a Lua error. An empty pointer, as left once its value moved
// to the heir, reads "Unexpected exception".
int exception_tostring(lua_State* L)
{
    const auto& held = check_holder<std::exception_ptr>(L, 1, registry_key::exception_ptr_metatable);
    return guarded(L, [&] {
        std::string text = held ? kv::util::exception_message(held) : std::string("Unexpected exception");
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    });
}

// Continuation of concat_with_tostring's lua_callk after the "__concat" it calls yields: the
// call's one result is already on top and is returned unchanged.
int concat_continuation(lua_State*, int, lua_KContext)
{
    return 1;
}

// Used only at initialization, outside any Lua call, so a failed load throws. error_text pops the
// message that load_chunk left.
void load_or_throw(lua_State* L, const char* name, std::string_view text)
{
    if (load_chunk(L, name, text) != LUA_OK)
        throw std::runtime_error("Cannot load " + std::string(name) + ": " + error_text(L));
}

} // namespace


// The deleter is close_limited_state, matching the allocator that new_limited_state set up, which
// the userdata owners live with.
state_ptr_t new_state()
{
    lua_State* L = new_limited_state();
    if (L == nullptr)
        throw std::runtime_error("Cannot create Lua state: Not enough memory");
    return state_ptr_t(L, &close_limited_state);
}

void init_runtime_registry(lua_State* L)
{
    set_host_pointer(L, registry_key::state, L);

    // Stored unrun: calling it with (t, k) returns t[k] and honours metamethods.
    load_or_throw(L, "table_getter", table_getter_chunk);
    set_registry(L, registry_key::table_getter);

    // Run once so that its result, the factory, is stored. Every proxy then shares the factory's
    // weak-keyed cache, so one table always gets the same proxy.
    load_or_throw(L, "make_const", make_const_chunk);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK)
        throw std::runtime_error("Cannot run make_const: " + error_text(L));
    set_registry(L, registry_key::make_const);

    // Only "__tostring". No "__gc": the exception is released by its heir.
    const luaL_Reg exception_methods[] = {{"__tostring", exception_tostring}, {nullptr, nullptr}};
    push_holder_metatable<std::exception_ptr>(L, registry_key::exception_ptr_metatable, exception_methods);
    // push_holder_metatable leaves the metatable on top.
    lua_pop(L, 1);
}

// Stack [.., t] becomes [.., factory, t] and then [.., proxy]. A failing call re-raises its error
// object as it is.
void apply_make_const(lua_State* L)
{
    get_registry(L, registry_key::make_const);
    lua_insert(L, -2);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK)
        lua_error(L);
}

int load_chunk(lua_State* L, const char* name, std::string_view text)
{
    // Source or precompiled: chunks come from the administrator, who may
    // compile them with luac. Lua refuses a precompiled chunk whose header
    // does not fit this build; the check refuses one that is corrupt.
    return load_checked_buffer(L, text, name, nullptr);
}

// Stack (tbl, key, val): pushing key and val gives 5 values. lua_rawset pops those two and leaves
// val on top as the result.
int cache_field(lua_State* L)
{
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, 1);
    return 1;
}

// When this type's userdata is first and the second operand has "__concat", that metamethod gets
// the userdata's string form and decides the result. lua_callk keeps a yield inside it possible.
// Otherwise this type's operand is replaced by its string form and lua_concat joins the two, with
// Lua's own rules for the other operand.
int concat_with_tostring(lua_State* L, int index)
{
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    if (index == 1) {
        if (luaL_getmetafield(L, 2, "__concat") != LUA_TNIL) {
            luaL_tolstring(L, 1, nullptr);
            lua_pushvalue(L, 2);
            lua_callk(L, 2, 1, 0, concat_continuation);
            return 1;
        }
        luaL_tolstring(L, 1, nullptr);
        lua_replace(L, 1);
    } else {
        luaL_tolstring(L, 2, nullptr);
        lua_replace(L, 2);
    }
    lua_concat(L, 2);
    return 1;
}

std::string type_name(int type)
{
    switch (type) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "light userdata";
    case LUA_TNUMBER: return "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TUSERDATA: return "userdata";
    case LUA_TTHREAD: return "thread";
    // Covers LUA_TNONE and any other code.
    default: return "no value";
    }
}

std::string type_mismatch_text(int expected, int actual)
{
    return "Expected " + type_name(expected) + ", got " + type_name(actual);
}

std::string to_string(lua_State* L, int index)
{
    std::size_t size = 0;
    // A number is converted in place; any other non-string gives an empty string.
    const char* text = lua_tolstring(L, index, &size);
    return text != nullptr ? std::string(text, size) : std::string();
}

std::string to_string_or_meta(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    luaL_checkany(L, index);
    // luaL_callmeta pushes the metamethod's result. A non-string result raises, and so does a
    // value that is neither string nor number (argument error).
    if (luaL_callmeta(L, index, "__tostring")) {
        if (!lua_isstring(L, -1))
            luaL_error(L, "'__tostring' must return a string");
        std::string text = to_string(L, -1);
        lua_pop(L, 1);
        return text;
    }
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, index, &size);
    return std::string(text, size);
}

std::string tostring(lua_State* L, int index)
{
    std::size_t size = 0;
    // luaL_tolstring pushes its result; popping it leaves the stack as it was.
    const char* text = luaL_tolstring(L, index, &size);
    std::string result(text, size);
    lua_pop(L, 1);
    return result;
}

std::string safe_tostring(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    // Room for the new thread and the value copy. The thread stays on L's stack, which keeps it
    // alive, until the pop at the end.
    lua_checkstack(L, 2);
    lua_State* T = lua_newthread(L);
    lua_pushcfunction(T, [](lua_State* T) {
        luaL_tolstring(T, 1, nullptr);
        return 1;
    });
    lua_pushvalue(L, index);
    lua_xmove(L, T, 1);
    std::string text;
    // A "__tostring" that loops is stopped like any other script code.
    const budget_scope_t budget(T);
    // An error object that is a string is shown as is; any other error gives the fixed text.
    if (lua_pcall(T, 1, 1, 0) == LUA_OK || lua_type(T, -1) == LUA_TSTRING)
        text = to_string(T, -1);
    else
        text = "Unexpected error";
    lua_pop(L, 1);
    return text;
}

std::string lower_case(std::string text)
{
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    facet.tolower(text.data(), text.data() + text.size());
    return text;
}

std::string error_text(lua_State* L)
{
    std::string text;
    // lua_getmetatable pushes the metatable only when there is one, so that branch pops it before
    // reading the error. A nil or a plain table gives "Unexpected error".
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)
        text = to_string(L, -1);
    else if (lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        // Callers are outside every protected call: a "__tostring" that
        // fails must not reach Lua's panic.
        text = safe_tostring(L, -1);
    } else
        text = "Unexpected error";
    lua_pop(L, 1);
    return text;
}

void push_exception(lua_State* L, std::exception_ptr e)
{
    // May raise Lua's memory error before the userdata holds e.
    push_holder(L, registry_key::exception_ptr_metatable, std::move(e));
}

const std::exception_ptr* test_exception(lua_State* L, int index)
{
    return static_cast<const std::exception_ptr*>(luaL_testudata(L, index, registry_key::exception_ptr_metatable));
}

// Level 1 of luaL_where is the Lua code that called the running binding.
void raise_error(lua_State* L, const std::string& text)
{
    // luaL_error, without cutting the text at a zero byte
    luaL_where(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    lua_concat(L, 2);
    lua_error(L);
    // Satisfies [[noreturn]] for the compiler.
    std::abort(); // not reached: a Lua error unwinds
}

} // namespace kv::lua
