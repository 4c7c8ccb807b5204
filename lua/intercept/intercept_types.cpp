#include "lua/intercept/intercept_types.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lua/containment/userdata_owners.hpp"
#include "lua/core/registry.hpp"
#include "lua/core/runtime.hpp"

namespace fw::lua::intercept {

namespace {

// Called with (hook, ctx, checking, session): runs the hook under pcall and
// returns val, ok, exe_path, user. Only a CHECK (the default for anything that
// is not pass, drop or reject, and for a failed hook) looks the two facts up,
// after telling the session through checking(session), so that the server
// connect starts while they are gathered. The check makes no closure, and the
// words a hook returns most need no conversion.
constexpr std::string_view get_artifacts_chunk = R"lua(local hook, ctx, checking, session = ...
local ok, val = pcall(hook, ctx)
local check = not ok or val == "CHECK" or val == "check"
if not check and val ~= "PASS" and val ~= "DROP" and val ~= "REJECT" and val ~= "pass" and val ~= "drop" and val ~= "reject" then
  local s = string.lower(tostring(val))
  check = not (s == "pass" or s == "drop" or s == "reject")
end
if check then
  require("morva").debug("Verdict is CHECK; gathering hook artifacts for Pellad")
  if checking then checking(session) end
  return val, ok, ctx.exe_path, ctx.user
end
return val, ok, rawget(ctx, "exe_path"), rawget(ctx, "user")
)lua";

int do_nothing(lua_State*)
{
    return 0;
}

using shared_pointer_t = std::shared_ptr<void>;

} // namespace

const char* verdict_log_word(verdict_t verdict)
{
    switch (verdict) {
    case CHECK: return "CHECK";
    case PASS: return "PASS";
    case DROP: return "DROP";
    case REJECT: return "REJECT";
    }
    return "CHECK";
}

void push_shared_pointer(lua_State* L, std::shared_ptr<void> pointer)
{
    kv::lua::push_holder(L, registry_key::shared_ptr_metatable, std::move(pointer));
}

void* shared_pointer_target(lua_State* L, int index)
{
    return kv::lua::check_holder<shared_pointer_t>(L, index, registry_key::shared_ptr_metatable).get();
}

void register_intercept_module(lua_State* L, process_finder_t* process_finder)
{
    kv::lua::set_host_pointer(L, registry_key::process_finder, process_finder);

    luaL_newmetatable(L, registry_key::tcp_endpoint_metatable);
    lua_pushcfunction(L, do_nothing);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);

    kv::lua::push_holder_metatable<shared_pointer_t>(L, registry_key::shared_ptr_metatable);
    lua_pop(L, 1);

    if (kv::lua::load_chunk(L, registry_key::get_artifacts, get_artifacts_chunk) != LUA_OK)
        throw std::runtime_error("Cannot load " + std::string(registry_key::get_artifacts) + ": " +
                                 kv::lua::error_text(L));
    kv::lua::set_registry(L, registry_key::get_artifacts);
}

} // namespace fw::lua::intercept
