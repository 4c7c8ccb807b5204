// The daemon with a test seam: it can be held in the middle of a revision's
// apply, so that a test acts while the kernel is in that apply's situation.
//
// MORVA_HOLD_APPLY names a path P. After the connection diverter has applied
// a revision, before the steering services do, and, with P.route, after the
// routing service has removed its route, before it installs one: while the
// file P (or P.route) exists, the daemon creates P.held and waits until the
// test removes P (or P.route); then it removes P.held and goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/services.hpp"
#include "fw/divert/connection_diverter.hpp"
#include "fw/steering/routing.hpp"
#include "tests/e2e/test_daemon.hpp"

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A limit, so that a test that failed before removing the file does not
// leave a daemon waiting for good.
constexpr auto longest_hold = std::chrono::minutes(5);

void hold_while(const std::string& gate, const std::string& prefix)
{
    if (!exists(gate))
        return;
    std::ofstream(prefix + ".held") << "held\n";
    const auto until = std::chrono::steady_clock::now() + longest_hold;
    while (exists(gate) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::unlink((prefix + ".held").c_str());
}

} // namespace

int main(int, char**)
{
    return morva_test::run_test_daemon([] {
        const char* hold = std::getenv("MORVA_HOLD_APPLY");
        if (!hold)
            throw std::runtime_error("MORVA_HOLD_APPLY must be set");
        const std::string prefix = hold;
        fw::service::set_configured_hook([prefix](fw::util::service_t& service) {
            if (dynamic_cast<fw::service::connection_diverter_t*>(&service))
                hold_while(prefix, prefix);
            if (auto* routing = dynamic_cast<fw::service::routing_t*>(&service))
                routing->set_step_hook([prefix](fw::service::routing_step_t step) {
                    if (step == fw::service::routing_step_t::route_removed)
                        hold_while(prefix + ".route", prefix);
                });
        });
    });
}
