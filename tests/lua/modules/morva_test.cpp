// The module "morva": loading, logging, list files and endpoints.
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lua/containment/instruction_budget.hpp"
#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;

// The fixture for these tests. run_plain gives the error text of a chunk, or an empty string when
// it runs, so every success below is checked as equal to "". The fixture's lines member collects
// each logged line as a (level, text) pair.
class morva_test_t : public lua_fixture {
public:
    // The constructor fails the test if require errors. The first test asserts that this global is
    // the only one the module system adds.
    morva_test_t() { EXPECT_EQ(run_plain("morva = require('morva')"), ""); }

    // The file is opened in binary mode so bytes such as "\r\n" reach it unchanged, which the
    // list-file cases depend on. An existing file of that name is truncated.
    void write_file(const std::string& name, const std::string& bytes)
    {
        std::ofstream out((dir / name).string(), std::ios::binary);
        out << bytes;
    }

    // The full path of a name inside the fixture's directory dir.
    std::string path(const std::string& name) { return (dir / name).string(); }

    // Lua expression that quotes a text.
    static std::string quoted(const std::string& text)
    {
        std::string out = "'";
        // Only a quote and a backslash are escaped. For example, the text a'b\c becomes 'a\'b\\c'.
        // That is enough for the temporary paths used here.
        for (char c : text) {
            if (c == '\'' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "'";
    }
};

TEST_F(morva_test_t, modules_are_required_never_global_and_read_only)
{
    // getmetatable returning true means the module tables hide their metatable. The sorted key
    // list shows that pairs walks exactly these names.
    EXPECT_EQ(run_plain(R"(
        assert(rawget(_G, "morva") == morva) -- only the test's own global
        assert(rawget(_G, "morva.lookup") == nil and coroutine.make == nil)
        assert(require("morva") == morva, "one proxy for every require")
        assert(require("morva.lookup") == require("morva.lookup"))
        assert(type(require("coroutine.make")) == "function")
        assert(getmetatable(morva) == true)
        local names = {}
        for name in pairs(morva) do names[#names + 1] = name end
        table.sort(names)
        assert(table.concat(names, " ") ==
            "async debug error info ip load_array load_set log notice sleep warning", table.concat(names, " "))
        local lookup = require("morva.lookup")
        assert(type(lookup.lookup) == "function" and type(lookup.check) == "function")
    )"), "");
    // All three writes fail with the same message: adding a key, replacing one, and writing to the
    // submodule.
    for (const char* write : {"morva.log = print", "morva.extra = 1", "require('morva.lookup').check = nil"})
        EXPECT_EQ(run_plain(write), "test:1: Table modification is not allowed") << write;
}

TEST_F(morva_test_t, log_lines)
{
    // Levels run from debug 0 to error 4. Level names match in any case. A value that is not a
    // string is shown through tostring, including __tostring. If __tostring errors, that error
    // replaces the call's result and nothing is logged. The single-level functions use only their
    // first argument, so 'ignored' never appears.
    struct case_t {
        const char* call;
        int level; // -1: nothing logged
        const char* line;
        const char* error; // "" when the call succeeds
    } const cases[] = {
        {"morva.log('WARNING', 'x')", 3, "Lua: x", ""},
        {"morva.log('debug', 1.5)", 0, "Lua: 1.5", ""},
        {"morva.log('Notice', true)", 2, "Lua: true", ""},
        {"morva.log('warn', 'x')", -1, "", "test:1: bad argument #1 to 'log' (unknown log level 'warn')"},
        {"morva.log(3, 'x')", -1, "", "test:1: bad argument #1 to 'log' (unknown log level '3')"},
        {"morva.log({}, 'x')", -1, "", "test:1: bad argument #1 to 'log' (string expected, got table)"},
        {"morva.log('info')", -1, "", "test:1: bad argument #2 to 'log' (value expected)"},
        {"morva.log('info', nil)", 1, "Lua: nil", ""},
        {"morva.debug('d')", 0, "Lua: d", ""},
        {"morva.info(nil)", 1, "Lua: nil", ""},
        {"morva.notice(7, 'ignored')", 2, "Lua: 7", ""},
        {"morva.warning(morva.ip('10.0.0.1'))", 3, "Lua: 10.0.0.1", ""},
        {"morva.error(setmetatable({}, { __tostring = function() return 'shown' end }))", 4, "Lua: shown", ""},
        {"morva.info()", -1, "", "test:1: bad argument #1 to 'info' (value expected)"},
        {"morva.error(setmetatable({}, { __tostring = function() error('no text', 0) end }))", -1, "", "no text"},
    };
    for (const auto& c : cases) {
        // The line from the previous case is cleared, so each case is checked on its own.
        lines.clear();
        EXPECT_EQ(run_plain(c.call), c.error) << c.call;
        if (c.level < 0) {
            EXPECT_TRUE(lines.empty()) << c.call;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.call;
            EXPECT_EQ(lines[0], std::make_pair(c.level, std::string(c.line))) << c.call;
        }
    }
}

TEST_F(morva_test_t, long_values_are_cut_in_log_lines)
{
    // A text longer than 4096 bytes keeps its first 4096 bytes plus the total length. For example,
    // string.rep('x', 2^20) gives 1048576 bytes in all. The third case, at exactly 4096 bytes,
    // stays whole.
    const std::string cut = "Lua: " + std::string(4096, 'x') + " [cut: 1048576 bytes in all]";
    struct case_t {
        const char* call;
        std::string line;
    } const cases[] = {
        {"morva.info(string.rep('x', 2^20))", cut},
        {"morva.log('error', setmetatable({}, { __tostring = function() return string.rep('x', 2^20) end }))", cut},
        {"morva.warning(string.rep('y', 4096))", "Lua: " + std::string(4096, 'y')},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(run_plain(c.call), "") << c.call;
        ASSERT_EQ(lines.size(), 1u) << c.call;
        EXPECT_EQ(lines[0].second, c.line) << c.call;
    }
}

TEST_F(morva_test_t, log_threshold_of_the_hook)
{
    // With threshold 2, info (1) and debug (0) lines are dropped before they reach the handler.
    // Only notice (2) and error (4) arrive.
    kv::util::set_log_level(2);
    EXPECT_EQ(run_plain("morva.info('hidden') morva.log('debug', 'hidden') morva.notice('shown') morva.error('too')"),
              "");
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{{2, "Lua: shown"}, {4, "Lua: too"}}));
}

TEST_F(morva_test_t, failing_log_handler_becomes_a_lua_error)
{
    // An exception thrown by the log handler comes back as a Lua error carrying its message, at
    // the chunk position test:1.
    kv::util::set_logger([](kv::util::log_level_t, const std::string&) { throw std::runtime_error("sink broken"); });
    EXPECT_EQ(run_plain("morva.info('x')"), "test:1: sink broken");
}

TEST_F(morva_test_t, list_files)
{
    // Lines are split on "\n" alone, so the "\r" of "\r\n" stays. Lines made only of whitespace
    // are skipped, while spaces around text are kept. A final newline adds no empty item. Lines of
    // 8190 and 20000 bytes come back whole.
    struct case_t {
        const char* name;
        std::string bytes;
        std::vector<std::string> array; // in file order, duplicates kept
    } const cases[] = {
        {"mixed", "a\n\n  \nb\r\na", {"a", "b\r", "a"}},
        {"final_newline", "one\ntwo\n", {"one", "two"}},
        {"empty", "", {}},
        {"blank_only", " \t\n\n\v\n", {}},
        {"blanks_kept", "  x \n", {"  x "}},
        {"long", std::string(8190, 'p') + "\n" + std::string(20000, 'q') + "\nend", {std::string(8190, 'p'), std::string(20000, 'q'), "end"}},
    };
    for (const auto& c : cases) {
        write_file(c.name, c.bytes);
        // The C function is called directly, so its table stays on the stack for inspection.
        lua_pushcfunction(L, kv::lua::morva::load_array);
        lua_pushstring(L, path(c.name).c_str());
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
        std::vector<std::string> array;
        // The loop reads items 1, 2, … until the first nil. The luaL_len check then confirms that
        // the length matches the expected count.
        for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
            array.push_back(kv::lua::to_string(L, -1));
            lua_pop(L, 1);
        }
        // This pops the nil that ended the loop; the pop after the length check removes the table.
        lua_pop(L, 1);
        EXPECT_EQ(luaL_len(L, -1), static_cast<lua_Integer>(c.array.size())) << c.name;
        lua_pop(L, 1);
        EXPECT_EQ(array, c.array) << c.name;

        // Each line becomes a key mapped to true. In the "mixed" case the two "a" lines collapse
        // into one key.
        lua_pushcfunction(L, kv::lua::morva::load_set);
        lua_pushstring(L, path(c.name).c_str());
        ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
        std::set<std::string> keys;
        lua_pushnil(L);
        // lua_next leaves the key at -2 and the value at -1. Popping only the value keeps the key
        // for the next step.
        while (lua_next(L, -2) != 0) {
            EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN);
            EXPECT_TRUE(lua_toboolean(L, -1));
            keys.insert(kv::lua::to_string(L, -2));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        EXPECT_EQ(keys, std::set<std::string>(c.array.begin(), c.array.end())) << c.name;
    }
}

TEST_F(morva_test_t, list_file_failures)
{
    const std::string missing = path("missing");
    // A failed open reports "Cannot open", the path and the system's error text.
    EXPECT_EQ(run_plain("morva.load_set(" + quoted(missing) + ")"),
              "test:1: Cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(run_plain("morva.load_array(" + quoted(missing) + ")"),
              "test:1: Cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(run_plain("morva.load_set()"), "test:1: bad argument #1 to 'load_set' (string expected, got no value)");
    // The whole path is opened or nothing: a zero byte would cut it short.
    write_file("short", "x\n");
    // (what() ends the text at the zero byte.)
    EXPECT_EQ(run_plain("morva.load_set(" + quoted(path("short")) + " .. '\\0tail')"),
              "test:1: Cannot open " + path("short") + ": Invalid argument");

    // Reading counts against the run's budget: a file too long for it stops.
    const std::string huge = path("huge");
    // truncate gives the empty file a length of four times the budget, in bytes, without writing
    // any data. Reading it must use up the run's budget before it ends.
    write_file("huge", "");
    ASSERT_EQ(::truncate(huge.c_str(), 4 * kv::lua::instruction_budget), 0);
    EXPECT_EQ(failure("morva.load_set(" + quoted(huge) + ")"),
              "test:1: instruction budget of 20000000 exceeded without a wait");
}

// Only a regular file is read: a FIFO would give what its writer wrote so far
// (nothing, without a writer), a device what it happens to hold, and the
// hook would take that for the list. A link to a regular file is read, as
// /dev/stdin is when the daemon's input is a file.
TEST_F(morva_test_t, list_files_are_regular_files)
{
    // This FIFO has no writer.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string written = path("written");
    // The second FIFO is opened O_RDWR, which on Linux does not block. That keeps a writer
    // present, and data is waiting in the FIFO.
    ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);
    const int writer = ::open(written.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "a\n", 2), 2);
    ASSERT_EQ(::symlink(fifo.c_str(), path("link").c_str()), 0);
    int pipe_ends[2];
    // A pipe reached through a /proc/self/fd link: the link path itself is not a FIFO node.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    ASSERT_EQ(::write(pipe_ends[1], "a\n", 2), 2);
    const std::string piped = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
    // FIFOs, a link to a FIFO, a pipe, devices and a directory are all refused by both functions,
    // with one message.
    for (const std::string& refused : {fifo, written, path("link"), piped, std::string("/dev/null"),
                                       std::string("/dev/zero"), dir.string()})
        for (const char* function : {"load_set", "load_array"})
            EXPECT_EQ(run_plain(std::string("morva.") + function + "(" + quoted(refused) + ")"),
                      "test:1: Cannot open " + refused + ": not a regular file")
                << function << " " << refused;
    // Refused, not read: what was written into the FIFO and the pipe is
    // still there.
    char byte = 0;
    // One byte can still be read from each, so the refusal consumed nothing.
    EXPECT_EQ(::read(writer, &byte, 1), 1);
    EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 1);
    ::close(writer);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    write_file("list", "b\na\n");
    ASSERT_EQ(::symlink(path("list").c_str(), path("list-link").c_str()), 0);
    const int list = ::open(path("list").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(list, 0);
    const std::string opened = "/proc/self/fd/" + std::to_string(list);
    // A regular file reached through a symlink or through /proc/self/fd is read. The array keeps
    // file order, b before a.
    for (const std::string& linked : {path("list-link"), opened})
        EXPECT_EQ(run_plain("local a = morva.load_array(" + quoted(linked) + ")\n"
                            "assert(#a == 2 and a[1] == 'b' and a[2] == 'a', #a)\n"
                            "assert(morva.load_set(" + quoted(linked) + ").b)"),
                  "")
            << linked;
    ::close(list);
}

TEST_F(morva_test_t, endpoints)
{
    // push_tcp_endpoint pushes the endpoint onto the stack, and set_global then stores it as a
    // global.
    kv::lua::morva::push_tcp_endpoint(L, {boost::asio::ip::make_address("10.0.0.1"), 443});
    set_global("ep");
    kv::lua::morva::push_tcp_endpoint(L, {boost::asio::ip::make_address("::1"), 8080});
    set_global("ep6");
    // IPv6 endpoints print with brackets. The port is a float. ip returns the same object on every
    // access. Unknown keys give nil. Concatenation works with a string, an IP or another endpoint
    // on either side, but fails with a table.
    EXPECT_EQ(run_plain(R"(
        assert(tostring(ep) == "10.0.0.1:443", tostring(ep))
        assert(tostring(ep6) == "[::1]:8080", tostring(ep6))
        assert(ep.port == 443 and math.type(ep.port) == "float" and tostring(ep.port) == "443.0")
        assert(rawequal(ep.ip, ep.ip), "the same IpAddress every time")
        assert(ep.ip == morva.ip("10.0.0.1") and tostring(ep6.ip) == "::1")
        assert(ep.ip.belongs("10.0.0.0/8"))
        assert(ep.other == nil and ep[1] == nil and ep[true] == nil)
        assert("to " .. ep == "to 10.0.0.1:443")
        assert(ep .. " open" == "10.0.0.1:443 open")
        assert(ep .. ep6 == "10.0.0.1:443[::1]:8080")
        assert(ep .. morva.ip("::2") == "10.0.0.1:443::2")
        assert(morva.ip("::2") .. ep == "::210.0.0.1:443")
        assert(not pcall(function() return ep .. {} end))
    )"), "");
    // The endpoints and their addresses are released by the collector (the leak check sees it).
    EXPECT_EQ(run_plain("ep = nil ep6 = nil collectgarbage()"), "");
}

} // namespace
