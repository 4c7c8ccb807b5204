// Files a script opened are closed by the daemon when Lua frees their handle
// unclosed; the function that closes them is seen by a hook the debug library
// set, which may keep it and its arguments and call it again later.
#include <fstream>
#include <sstream>

#include "lua/containment/userdata_owners.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;

class file_handles_test : public lua_fixture {};

TEST_F(file_handles_test, the_closing_function_a_hook_kept_closes_nothing_later)
{
    const std::string path = dir.string() + "/written";
    ASSERT_EQ(run_plain("F = io.open('" + path + "', 'w') F:write('kept') KEPT = {} "
                        "debug.sethook(function() "
                        "  local info = debug.getinfo(2, 'fS') "
                        "  if info.what ~= 'C' then return end "
                        "  local args = {} "
                        "  for i = 1, 10 do local name, v = debug.getlocal(2, i) if not name then break end "
                        "    args[#args + 1] = v end "
                        "  KEPT[#KEPT + 1] = { f = info.func, args = args } "
                        "end, 'c')"),
              "");
    // What the state's close does first: the file is closed by the daemon.
    kv::lua::userdata_owners(L)->release_all(L);
    std::ifstream written(path);
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_EQ(text.str(), "kept");

    // Everything the hook saw called again, after its owner is gone, and
    // with other values: nothing is closed again, nothing crashes.
    ASSERT_EQ(run_plain("debug.sethook() assert(#KEPT > 0) G = io.open('" + path + "') "
                        "for _, k in ipairs(KEPT) do "
                        "  pcall(k.f, table.unpack(k.args)) pcall(k.f) pcall(k.f, G) pcall(k.f, 1) "
                        "end "
                        "assert(G:read('a') == 'kept') G:close()"),
              "");
}

} // namespace
