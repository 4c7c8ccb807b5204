#include "lua/coroutines/coroutine_make.hpp"

#include <string_view>

#include "lua/binding/runtime.hpp"
#include "lua/coroutines/coroutine_library.hpp"

namespace kv::lua {

namespace {

// make(tag): coroutine functions bound to tag. resume and wrap return only
// this layer's yields; any other yield (an outer layer's, the program's wait)
// is passed outward, and what the outer resumption brings is handed back in.
// The chunk is given the runtime's resume for layers, which lets a wait know
// that its yield passes through here. What it calls is taken as it loads,
// and the functions of a layer call one another directly, not through its
// table: a hook may change the coroutine library and the tables make gives.
constexpr std::string_view coroutine_make_chunk = R"lua(local create, yield = coroutine.create, coroutine.yield
local isyieldable, running, status = coroutine.isyieldable, coroutine.running, coroutine.status
local resume = ...
local select, error, rawequal = select, error, rawequal

return function(tag)
  if not tag then tag = {} end

  local function layer_create(f)
    return create(function(...) return tag, f(...) end)
  end

  local M = {
    isyieldable = isyieldable,
    running = running,
    status = status,
    tag = tag,
    create = layer_create,
  }

  function M.yield(...)
    return yield(tag, ...)
  end

  local function outcome(co, ok, ...)
    if not ok then return false, ... end
    if rawequal((...), tag) then return true, select(2, ...) end
    return outcome(co, resume(co, yield(...)))
  end

  function M.resume(co, ...)
    return outcome(co, resume(co, ...))
  end

  local function wrapped_outcome(co, ok, ...)
    if not ok then error((...), 0) end
    if rawequal((...), tag) then return select(2, ...) end
    return wrapped_outcome(co, resume(co, yield(...)))
  end

  function M.wrap(f)
    local co = layer_create(f)
    return function(...) return wrapped_outcome(co, resume(co, ...)) end
  end

  return M
end
)lua";

} // namespace

void register_coroutine_make(lua_State* L)
{
    luaL_requiref(L, "coroutine.make", open_coroutine_make, 0);
    lua_pop(L, 1);
}

int open_coroutine_make(lua_State* L)
{
    if (load_chunk(L, "coroutine.make", coroutine_make_chunk) != LUA_OK)
        return lua_error(L);
    push_passing_resume(L);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK)
        return lua_error(L);
    return 1;
}

} // namespace kv::lua
