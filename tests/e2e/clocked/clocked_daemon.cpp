// The daemon with a clock of its own: the loop's thread lets script code hold
// it for `test_hold_limit` of its CPU time. The test build's own limit is tens
// of seconds of it (unoptimised code is slow), which a busy machine stretches
// to minutes of wall time for each hold a test makes the clock end.
#include <chrono>

#include "lua/containment/run_clock.hpp"
#include "tests/e2e/test_daemon.hpp"

namespace {

// Well above what the tests' hooks take outside their holds, which make
// their values in runs of their own.
constexpr std::chrono::seconds test_hold_limit{2};

} // namespace

int main(int, char**)
{
    return morva_test::run_test_daemon([] { kv::lua::set_hold_limit(test_hold_limit); });
}
