/*
 * Sets up the daemon's one Lua state and, on each configure, writes package.path and package.cpath
 * from the configuration, then loads the configured hook chunk and stores its function in the
 * registry under intercept_hook_key. create_driver fetches that stored function and starts one
 * coroutine driver per connection, so drivers use the hook of the last configure that succeeded.
 * Pid lookups go to the process finder, and lookups and checks go to the quisad client. Each of
 * these returns a closure that forgets the pending job, or null when there is none.
 */
#include "fw/service/lua_service.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "fw/service/process_finder.hpp"
#include "links/quisad/quisad.hpp"
#include "linux_firewall_config.pb.h"
#include "lua/binding/registry.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/hook_chunk.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "lua/intercept/intercept_types.hpp"
#include "lua/script_state.hpp"

namespace fw::service {

namespace {

// Globals are read raw: a metamethod a script put on _G must not raise an
// error here, outside every protected call.
void push_global(lua_State* L, const char* name)
{
    // Pushes the globals table and then the name; rawget swaps the name for its value, and
    // lua_remove drops the globals table, so the only thing left on the stack is the value.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

void set_package_paths(lua_State* L, const kv::LinuxFirewallConfig& config)
{
    push_global(L, "package");
    // The value is popped before throwing, so a failed configure leaves the stack as it found it.
    if (!lua_istable(L, -1)) {
        const std::string type = kv::lua::type_name(lua_type(L, -1));
        lua_pop(L, 1);
        throw std::runtime_error("Global variable 'package' is not a table but " + type);
    }
    lua_pushliteral(L, "path");
    lua_pushlstring(L, config.lua_package_path().data(), config.lua_package_path().size());
    // The stack holds package, key and value, so -3 is the package table; rawset pops the key and
    // the value.
    lua_rawset(L, -3);
    lua_pushliteral(L, "cpath");
    lua_pushlstring(L, config.lua_package_c_path().data(), config.lua_package_c_path().size());
    lua_rawset(L, -3);
    // Pops the package table that push_global left.
    lua_pop(L, 1);
}

// The chunk the configuration names, loaded and run as every hook chunk is;
// leaves the hook function on top.
void load_configured_hook(lua_State* L, const kv::LinuxFirewallConfig& config)
{
    const kv::LuaChunk& chunk = config.intercept_hook();
    switch (chunk.chunk_case()) {
    case kv::LuaChunk::kBuffer:
        // Named by its own text in Lua's messages.
        return kv::lua::load_hook(L, kv::lua::hook_buffer_t{chunk.buffer(), chunk.buffer().c_str()});
    case kv::LuaChunk::kFile:
        return kv::lua::load_hook(L, kv::lua::hook_file_t{chunk.file()});
    case kv::LuaChunk::CHUNK_NOT_SET:
        break;
    }
    // A chunk with neither case set falls out of the switch to here.
    throw std::runtime_error("No chunk set");
}

} // namespace

lua_t::lua_t(boost::asio::io_context& io, const kv::LinuxFirewallConfig& config,
             service::process_finder_t& process_finder, quisad::quisad_t& quisad)
    : io_(io), config_(config), process_finder_(process_finder), quisad_(quisad), state_(kv::lua::new_state())
{
    lua_State* L = state_.get();
    kv::lua::open_hook_state(L, io_, this, this);
}

lua_t::~lua_t() = default;

void lua_t::configure()
{
    lua_State* L = state_.get();
    set_package_paths(L, config_);
    // Remembered so that a failure can drop whatever the load left pushed, whatever its depth.
    const int top = lua_gettop(L);
    try {
        load_configured_hook(L, config_);
        kv::lua::set_registry(L, lua_t::intercept_hook_key);
    } catch (const std::exception& e) {
        // When loading fails, set_registry is never reached, so the hook of the previous configure
        // stays registered for new drivers.
        lua_settop(L, top);
        // Values orphaned by the failed chunk are released on this path as well.
        kv::lua::release_orphans(L);
        throw std::runtime_error(std::string("Cannot load intercept hook: ") + e.what());
    }
    // The chunk has run: no script code runs now, what values it dropped
    // without their finalizer held can go.
    kv::lua::release_orphans(L);
}

std::shared_ptr<lua::intercept::driver_t> lua_t::create_driver(const lua::intercept::connection_info_t& info,
                                                               std::string session_id,
                                                               std::function<void()> on_check)
{
    lua_State* L = state_.get();
    // Pushes the stored hook function for coroutine_t::make to run as the new session.
    kv::lua::get_registry(L, intercept_hook_key);
    return kv::lua::coroutine_t::make<lua::intercept::driver_t>(L, io_, info, std::move(session_id),
                                                                std::move(on_check));
}

lua_t::forget_t lua_t::get_pid(const boost::asio::ip::tcp::endpoint& src, const boost::asio::ip::tcp::endpoint& dst,
                               bool forwarded, bool answer_inside, callback_t callback)
{
    const std::uint64_t id = process_finder_.find_pid({src, dst, std::move(callback), answer_inside, forwarded});
    // An id of 0 leaves nothing to forget, so no closure is returned.
    if (id == 0)
        return nullptr;
    // The finder is captured by reference: the closure must not be called after process_finder_ is
    // gone.
    return [&finder = process_finder_, id] { finder.forget(id); };
}

lua_t::forget_t lua_t::forgetting(std::optional<std::uint32_t> serial)
{
    // When quisad gives no serial, there is no job to forget.
    if (!serial)
        return nullptr;
    return [&quisad = quisad_, serial = *serial] { quisad.forget(serial); };
}

lua_t::forget_t lua_t::lookup(std::string type, std::string tag, kv::lua::lookup::params_t params,
                              lookup_callback_t callback)
{
    return forgetting(quisad_.lookup(std::move(type), tag, std::move(params), std::move(callback)));
}

lua_t::forget_t lua_t::check(std::string type, std::string tag, std::string value, kv::lua::lookup::params_t params,
                             check_callback_t callback)
{
    return forgetting(quisad_.check(std::move(type), tag, value, std::move(params), std::move(callback)));
}

} // namespace fw::service
