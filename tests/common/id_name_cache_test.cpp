/*
 * Checks a time-limited cache from numeric ids to optional names. keep stores a name, or an empty
 * optional, for an id together with a caller-given time, and find returns a pointer to that answer
 * only while the time it is asked about is from the stored time up to, but not including, the
 * stored time plus the keep time. The second test checks the entry limit given to the constructor.
 */
#include "common/id_name_cache.hpp"

#include <gtest/gtest.h>

namespace {

using fw::util::id_name_cache_t;
using namespace std::chrono_literals;

TEST(id_name_cache, keeps_names_and_absent_entries_for_the_keep_time_only)
{
    id_name_cache_t cache(10s, 8);
    // The test starts an hour past the clock's epoch so that t0 - 1s is still an ordinary time
    // point.
    const auto t0 = id_name_cache_t::clock_t::time_point{} + 1h;
    // An id that was never kept finds nothing.
    EXPECT_EQ(cache.find(1000, t0), nullptr);
    cache.keep(1000, std::string("alice"), t0);
    cache.keep(4242, std::nullopt, t0);

    // Each answer lives from t0 up to t0 + 10s, with the end excluded: it is found 9 s later but
    // not 10 s later.
    const struct {
        unsigned id;
        std::chrono::seconds after;
        bool kept;
    } cases[] = {
        {1000, 0s, true}, {1000, 9s, true}, {1000, 10s, false}, {4242, 9s, true},
        {4242, 10s, false}, {7, 1s, false},
        // A clock read before the answer came (another thread's) keeps nothing.
        {1000, -1s, false},
    };
    for (const auto& c : cases) {
        const auto* answer = cache.find(c.id, t0 + c.after);
        EXPECT_EQ(answer != nullptr, c.kept) << c.id << " after " << c.after.count() << " s";
    }
    ASSERT_NE(cache.find(1000, t0 + 1s), nullptr);
    EXPECT_EQ(*cache.find(1000, t0 + 1s), "alice");
    ASSERT_NE(cache.find(4242, t0 + 1s), nullptr);
    // An answer kept as absent is a non-null pointer to an empty optional, unlike the null pointer
    // returned for an unknown id.
    EXPECT_FALSE(*cache.find(4242, t0 + 1s));

    // A newer answer replaces the kept one and starts its own time.
    cache.keep(1000, std::string("bob"), t0 + 5s);
    // At t0 + 14s the first answer would have expired, so finding "bob" shows that the new 10 s
    // run from t0 + 5s.
    ASSERT_NE(cache.find(1000, t0 + 14s), nullptr);
    EXPECT_EQ(*cache.find(1000, t0 + 14s), "bob");
}

TEST(id_name_cache, stays_within_its_limit)
{
    id_name_cache_t cache(10s, 3);
    const auto t0 = id_name_cache_t::clock_t::time_point{} + 1h;
    for (unsigned id = 0; id < 3; ++id)
        cache.keep(id, std::to_string(id), t0);
    // Answering again for a kept id is no growth.
    cache.keep(2, std::string("two"), t0);
    EXPECT_NE(cache.find(0, t0), nullptr);
    // With three ids kept, a fourth forces one out. Id 0 goes even though find has just read it,
    // so a lookup does not protect an entry.
    cache.keep(3, std::string("3"), t0);
    EXPECT_NE(cache.find(3, t0), nullptr);
    EXPECT_EQ(cache.find(0, t0), nullptr);
}

} // namespace
