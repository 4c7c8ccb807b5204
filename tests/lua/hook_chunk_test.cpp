// A failed chunk's error is described on its own run's account: a
// "__tostring" of the error object spends what the run left of its budget,
// not a fresh budget of its own.
#include <exception>
#include <string>

#include "lua/containment/instruction_budget.hpp"
#include "lua/hook_chunk.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

class hook_chunk_test : public morva_test::lua_fixture {
public:
    // What load_hook throws for `code`, or "" once it leaves a hook.
    std::string load_error(const std::string& code)
    {
        const int top = lua_gettop(L);
        std::string error;
        try {
            kv::lua::load_hook(L, kv::lua::hook_buffer_t{code, "@hook.lua"});
            lua_pop(L, 1);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(lua_gettop(L), top) << code;
        return error;
    }
};

// A chunk that spends `before` instructions, then raises an error object
// whose "__tostring" spends `describing` more (an empty numeric for loop
// costs one instruction a turn).
std::string failing_chunk(long long before, long long describing)
{
    return "local e = setmetatable({}, {__tostring = function()\n"
           "  for _ = 1, " + std::to_string(describing) + " do end\n"
           "  return 'described'\n"
           "end})\n"
           "for _ = 1, " + std::to_string(before) + " do end\n"
           "error(e)\n";
}

TEST_F(hook_chunk_test, a_failed_chunk_is_described_within_its_own_budget)
{
    static_assert(kv::lua::instruction_budget == 20'000'000, "the cases share out this budget");
    struct case_t {
        long long before;
        long long describing;
        std::string error;
    } const cases[] = {
        {5'000'000, 5'000'000, "Cannot execute chunk: described"},
        // Either alone fits a budget; together they pass it, in the description.
        {15'000'000, 15'000'000,
         "Cannot execute chunk: hook.lua:2: instruction budget of 20000000 exceeded without a wait"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load_error(failing_chunk(c.before, c.describing)), c.error) << c.before << " " << c.describing;
}

} // namespace
