// A hook that starts futures and drops them on every connection, under steady
// traffic of every verdict: what it drops is freed within a collection or two,
// so the state stays far below its limit and no session meets a collection
// that others' garbage made large.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "lua/containment/memory_limit.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using fw::lua::intercept::artifacts_t;
using fw::lua::intercept::driver_t;
using fw::lua::intercept::verdict_t;

// Small enough that a state climbing from one cycle to the next meets it
// within the test's traffic.
constexpr std::size_t state_limit = 64u << 20;

class dropped_futures_test : public morva_test::intercept_fixture {
public:
    dropped_futures_test() : intercept_fixture(state_limit) {}
    ~dropped_futures_test() override { drivers.clear(); }

    std::vector<kv::lua::coroutine_t::owner_t<driver_t>> drivers;
};

TEST_F(dropped_futures_test, the_state_stays_far_below_its_limit)
{
    // Each session starts 50 futures that sleep once and are dropped, and 10
    // more kept only by a weak table; its verdict goes by the port.
    load(R"lua(
        local morva = require('morva')
        local kept = setmetatable({}, {__mode = 'v'})
        local verdicts = {'pass', 'drop', 'reject', 'check'}
        return function(ctx)
            for i = 1, 50 do morva.async(function() morva.sleep(0) end) end
            for i = 1, 10 do kept[i] = morva.async(function() morva.sleep(0) end) end
            return verdicts[ctx.dst.port % 4 + 1]
        end
    )lua");
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    const int hook = luaL_ref(L, LUA_REGISTRYINDEX);

    constexpr int sessions = 3000;
    std::size_t peak = 0;
    int delivered = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < sessions; ++i) {
        info.destination.port(static_cast<unsigned short>(1000 + i));
        lua_rawgeti(L, LUA_REGISTRYINDEX, hook);
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, std::to_string(i)));
        drivers.back()->set_completion_handler(
            [&](std::exception_ptr e, verdict_t, const artifacts_t&) {
                ++delivered;
                if (e)
                    failures.push_back(kv::util::exception_message(e));
            });
        peak = std::max(peak, kv::lua::memory_in_use(L));
        // A few sessions in flight at once, as steady traffic has them.
        if (i % 4 == 3) {
            io.poll();
            io.restart();
            settle();
            peak = std::max(peak, kv::lua::memory_in_use(L));
            drivers.clear();
        }
    }
    drain();
    settle();
    EXPECT_EQ(delivered, sessions);
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_LT(peak, state_limit / 8) << "peak " << peak << " of " << state_limit;
    luaL_unref(L, LUA_REGISTRYINDEX, hook);
}

} // namespace
