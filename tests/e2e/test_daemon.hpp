#pragma once
// The start of a daemon with test seams: the daemon's own under marend, once
// `set_up` has set the seams on the thread that then runs the event loop.
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/app.hpp"
#include "common/error.hpp"
#include "common/exit.hpp"
#include "common/log.hpp"
#include "common/process_start.hpp"

namespace morva_test {

template <typename Set_up>
int run_test_daemon(Set_up&& set_up)
{
    open_standard_descriptors();
    catch_sigpipe();
    try {
        const char* monitor = std::getenv("COM_MORVA_MONITOR");
        if (!monitor)
            throw std::runtime_error("COM_MORVA_MONITOR must be set");
        set_up();
        fw::app::run_supervised(monitor);
    } catch (const std::exception& e) {
        cf_log_lazy(log_error, [&] { return std::string("Initialization failed: ") + e.what(); });
        exit_with_status(errorcode_from_exception(e));
    }
    return 0;
}

} // namespace morva_test
