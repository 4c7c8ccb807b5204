/*
 * Builds the factory the diverter calls for each connection to decide: it creates a Lua intercept
 * driver with the connection's info, session id and check handler, gives it the verdict handler,
 * and returns the driver as the session's owning handle.
 */
#include "fw/divert/divert_session.hpp"

#include "fw/service/lua_service.hpp"
#include "lua/intercept/intercept_driver.hpp"

namespace fw::service {

// The lambda captures lua by reference, so lua must outlive the factory and every session it
// makes.
connection_diverter_t::session_factory_t lua_sessions(lua_t& lua)
{
    return [&lua](const lua::intercept::connection_info_t& info, const std::string& session_id,
                  connection_diverter_t::verdict_handler_t handler,
                  connection_diverter_t::check_handler_t on_check) -> std::shared_ptr<void> {
        std::shared_ptr<lua::intercept::driver_t> driver = lua.create_driver(info, session_id, std::move(on_check));
        // A session that ended already delivers here, inside the packet's handling.
        driver->deliver_to(std::move(handler));
        return driver;
    };
}

} // namespace fw::service
