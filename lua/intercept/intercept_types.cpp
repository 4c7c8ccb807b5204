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

// Called with ctx by the session's body once the hook's verdict is CHECK (or
// the hook failed): reads the executable path and the user through the
// context, which looks them up and may wait for the connection's process.
// The body decides CHECK and tells its driver natively: nothing here acts on
// the session, so a script that calls it (the debug library reaches it)
// gains nothing.
constexpr std::string_view get_artifacts_chunk = R"lua(local ctx = ...
return ctx.exe_path, ctx.user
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
