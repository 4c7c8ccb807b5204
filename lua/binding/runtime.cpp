/*
 * Creates the memory-limited Lua state and fills its registry with what every binding rests on: a
 * plain table-getter function, the read-only proxy factory got by running the make_const chunk,
 * and the metatable for boxed std::exception_ptr values. init_runtime_registry has to run on a
 * state from new_state before apply_make_const, which reads the factory back from the registry.
 * Chunks loaded here go through load_chunk, and with it through the check of precompiled chunks.
 * cache_field and concat_with_tostring are building blocks for the getters and "__concat" of
 * binding userdata.
 */
#include "lua/binding/runtime.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "common/log_hook.hpp"
#include "lua/binding/native_errors.hpp"
#include "lua/binding/registry.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/chunk_loading.hpp"
#include "lua/containment/finalizer_guard.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace kv::lua {

namespace {

// A function of (table, key) returning table[key], metamethods honoured.
constexpr std::string_view table_getter_chunk = R"lua(local t, k = ...
return t[k]
)lua";

// Returns the read-only proxy factory. Keys starting with "~" or "_" are
// hidden. Every function it calls is taken here, as the state is opened: a
// hook may replace the globals, the library tables and the string
// metatable's methods, which would change what the proxy reads.
constexpr std::string_view make_const_chunk = R"lua(local type, next, rawget, rawequal = type, next, rawget, rawequal
local tostring, error, setmetatable = tostring, error, setmetatable
local sub = string.sub
local getmt = (debug and debug.getmetatable) or getmetatable

local function hidden(key)
  if type(key) ~= "string" then return false end
  local c = sub(key, 1, 1)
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

// "__tostring" of a boxed std::exception_ptr: the held exception's message, or "Unexpected
// exception" when the pointer is empty; the text is built and pushed inside guarded.
int exception_tostring(lua_State* L)
{
    const auto& held = check_holder<std::exception_ptr>(L, 1, registry_key::exception_ptr_metatable);
    return guarded(L, [&] {
        std::string text = held ? kv::util::exception_message(held) : std::string("Unexpected exception");
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    });
}

// Continuation of the lua_callk in concat_with_tostring: after a yield and resume the metamethod's
// result is on top, and it becomes the one result.
int concat_continuation(lua_State*, int, lua_KContext)
{
    return 1;
}

void load_or_throw(lua_State* L, const char* name, std::string_view text)
{
    // On failure error_text pops the message after copying it, so the stack holds nothing of the
    // load.
    if (load_chunk(L, name, text) != LUA_OK)
        throw std::runtime_error("Cannot load " + std::string(name) + ": " + error_text(L));
}

} // namespace


state_ptr_t new_state()
{
    lua_State* L = new_limited_state();
    // Null means the state could not be made; the pointer returned closes it with
    // close_limited_state.
    if (L == nullptr)
        throw std::runtime_error("Cannot create Lua state: Not enough memory");
    return state_ptr_t(L, &close_limited_state);
}

void init_runtime_registry(lua_State* L)
{
    // Done first: set_host_pointer throws std::logic_error for a state not made by
    // new_limited_state, before any registry entry is written.
    set_host_pointer(L, registry_key::state, L);

    // The getter is stored uncalled; set_registry pops the loaded function.
    load_or_throw(L, "table_getter", table_getter_chunk);
    set_registry(L, registry_key::table_getter);

    load_or_throw(L, "make_const", make_const_chunk);
    // Running the chunk returns the factory, which captures the library functions it uses at this
    // moment.
    if (lua_pcall(L, 0, 1, 0) != LUA_OK)
        throw std::runtime_error("Cannot run make_const: " + error_text(L));
    set_registry(L, registry_key::make_const);

    const luaL_Reg exception_methods[] = {{"__tostring", exception_tostring}, {nullptr, nullptr}};
    push_holder_metatable<std::exception_ptr>(L, registry_key::exception_ptr_metatable, exception_methods);
    // Only the registration is wanted; the copy left on the stack is popped.
    lua_pop(L, 1);
}

void apply_make_const(lua_State* L)
{
    get_registry(L, registry_key::make_const);
    // Puts the factory below the value, so the value is its one argument: [.., v] becomes [..,
    // make_const, v], then [.., proxy].
    lua_insert(L, -2);
    // An error from the factory is raised again, so the caller has to be inside a protected call.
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

int cache_field(lua_State* L)
{
    // With t at 1, k at 2 and v at 3: k and v are pushed, lua_rawset pops both and stores t[k] = v
    // without "__newindex", and v stays at 3 as the result.
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, 1);
    return 1;
}

int concat_with_tostring(lua_State* L, int index)
{
    luaL_checkany(L, 1);
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    // When the userdata comes first and the second operand has its own "__concat", that metamethod
    // is called with (tostring(first), second).
    if (index == 1) {
        if (luaL_getmetafield(L, 2, "__concat") != LUA_TNIL) {
            luaL_tolstring(L, 1, nullptr);
            lua_pushvalue(L, 2);
            // lua_callk lets the metamethod yield; concat_continuation then returns its result.
            lua_callk(L, 2, 1, 0, concat_continuation);
            return 1;
        }
        luaL_tolstring(L, 1, nullptr);
        lua_replace(L, 1);
    } else {
        luaL_tolstring(L, 2, nullptr);
        lua_replace(L, 2);
    }
    // An operand that is neither a string nor a number makes lua_concat use its "__concat" or
    // raise an error.
    lua_concat(L, 2);
    return 1;
}

} // namespace kv::lua
