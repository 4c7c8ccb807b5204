// The hook author's guide runs as written: its Lua samples (the blocks of
// HOOKS.md fenced as "```lua sample=NAME") are taken from the guide itself,
// loaded by the Lua service's own call (lua/hook_chunk.hpp) and run as hook
// sessions of the connection the guide names, with quisad's lists answered by
// the lookup fake and the process lookup by this test's own process, and the
// files they read under /etc/morva/ made in the test's own directory. Each does what
// the guide says: its verdicts, the lines it shows, and what every `print`
// writes, as the `-->` comment after it says.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "lua/hook_chunk.hpp"
#include "lua/intercept/intercept_driver.hpp"
#include "tests/lua/intercept_fixture.hpp"

namespace {

using fw::lua::intercept::artifacts_t;
using fw::lua::intercept::driver_t;
using fw::lua::intercept::verdict_t;
using fw::lua::intercept::CHECK;
using fw::lua::intercept::DROP;
using fw::lua::intercept::PASS;
using fw::lua::intercept::REJECT;

// The source tree, also when the program runs outside CTest.
boost::filesystem::path source_tree()
{
    const char* const dir = std::getenv("MORVA_SOURCE_DIR");
    return dir != nullptr ? boost::filesystem::path(dir)
                          : boost::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::string read_file(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    EXPECT_TRUE(in.good()) << file;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct sample_t {
    std::string code;
    // What the guide shows each print writing (its "--> " comments), in order.
    std::vector<std::string> shown;
};

// The marked samples of the guide, by name.
std::map<std::string, sample_t> guide_samples()
{
    static const std::string opening = "```lua sample=";
    static const std::string shown = "--> ";
    std::map<std::string, sample_t> samples;
    std::istringstream guide(read_file(source_tree() / "HOOKS.md"));
    sample_t* current = nullptr;
    for (std::string line; std::getline(guide, line);) {
        if (current == nullptr) {
            if (line.rfind(opening, 0) == 0) {
                const std::string name = line.substr(opening.size());
                EXPECT_EQ(samples.count(name), 0u) << "two samples named " << name;
                current = &samples[name];
            }
            continue;
        }
        if (line == "```") {
            current = nullptr;
            continue;
        }
        current->code += line + "\n";
        if (const auto at = line.find(shown); at != std::string::npos)
            current->shown.push_back(line.substr(at + shown.size()));
    }
    EXPECT_EQ(current, nullptr) << "a sample is not closed";
    return samples;
}

const sample_t& sample(const std::string& name)
{
    static const std::map<std::string, sample_t> samples = guide_samples();
    const auto found = samples.find(name);
    if (found == samples.end()) {
        ADD_FAILURE() << "HOOKS.md has no sample " << name;
        static const sample_t none;
        return none;
    }
    return found->second;
}

// quisad's lists as the samples expect them, the demo's among them.
const std::map<std::string, std::vector<std::string>> lookup_lists = {
    {"allmatch@pass_ports", {"8001"}},
};
const std::map<std::string, std::set<std::string>> check_lists = {
    {"allmatch@drop_ports", {"8002"}},
    {"allmatch@reject_ports", {"8003"}},
    {"allmatch@trusted_hosts", {"10.0.0.1"}},
};

// What a CHECK logs through morva before it gathers the user and executable.
const std::string checking_line = "Lua: Verdict is CHECK; gathering hook artifacts for Pellad";

// Where the samples' files are in the guide.
const std::string guide_files = "/etc/morva/";

// Every occurrence of `from` in text replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct delivery_t {
    bool delivered = false;
    std::string error; // empty for a verdict
    verdict_t verdict = CHECK;
    artifacts_t artifacts;
};

class hook_guide_test : public morva_test::intercept_fixture {
public:
    hook_guide_test()
    {
        // What a sample prints is recorded, its values separated by blanks.
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, record_print, 1);
        lua_setglobal(L, "print");
    }

    ~hook_guide_test() override { drivers.clear(); }

    // Makes the files the samples read, as the guide describes them, and
    // returns the sample with their paths.
    sample_t with_files(const sample_t& guide_sample)
    {
        std::ofstream((dir / "ports").string(), std::ios::binary) << "8001\n\n  \n 8002 \n8001";
        EXPECT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
        const std::string files = dir.string() + "/";
        sample_t made{replaced(guide_sample.code, guide_files, files), {}};
        for (const std::string& shown : guide_sample.shown)
            made.shown.push_back(replaced(shown, guide_files, files));
        return made;
    }

    // The lines logged at Warning or above.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const auto& [level, text] : lines)
            if (level >= log_warning)
                out.push_back(std::to_string(level) + " " + text);
        return out;
    }

    // Loads a hook chunk through the Lua service's own call at a revision
    // (its budget, clock and memory limit included), named as a file
    // hook.lua.
    void load_revision(const std::string& code)
    {
        try {
            kv::lua::load_hook(L, kv::lua::hook_buffer_t{code, "@hook.lua"});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        lua_pop(L, 1);
    }

    // Starts a session of the current hook for a connection to `port`;
    // returns its number, which is also its id.
    int start_session(unsigned short port = 80)
    {
        info.destination.port(port);
        const int id = ++sessions;
        lua_getglobal(L, "intercept_hook");
        drivers.push_back(kv::lua::coroutine_t::make<driver_t>(L, io, info, std::to_string(id)));
        drivers.back()->set_completion_handler(
            [this, id](std::exception_ptr e, verdict_t verdict, const artifacts_t& artifacts) {
                deliveries[id] = {true, e ? kv::util::exception_message(e) : "", verdict, artifacts};
            });
        return id;
    }

    // Runs the loop, answering quisad's questions and the process lookups,
    // until nothing is left to do.
    void settle()
    {
        for (;;) {
            drain();
            auto pids = std::move(finder.requests);
            finder.requests.clear();
            auto lookups = std::move(delegate.lookups);
            delegate.lookups.clear();
            auto checks = std::move(delegate.checks);
            delegate.checks.clear();
            if (pids.empty() && lookups.empty() && checks.empty())
                return;
            process_lookups += pids.size();
            for (auto& request : pids)
                request.callback(nullptr, ::getpid());
            for (auto& request : lookups) {
                const std::string list = request.type + "@" + request.tag;
                asked.push_back("lookup " + list + params_text(request.params));
                const auto found = lookup_lists.find(list);
                if (found == lookup_lists.end())
                    request.callback(std::make_exception_ptr(std::runtime_error("no list " + list)), {});
                else
                    request.callback(nullptr, found->second);
            }
            for (auto& request : checks) {
                const std::string list = request.type + "@" + request.tag;
                asked.push_back("check " + request.value + " " + list + params_text(request.params));
                const auto found = check_lists.find(list);
                if (found == check_lists.end())
                    request.callback(std::make_exception_ptr(std::runtime_error("no list " + list)), false);
                else
                    request.callback(nullptr, found->second.count(request.value) != 0);
            }
        }
    }

    // The lines the hook logged through morva, as "<level> <text>".
    std::vector<std::string> hook_lines() const
    {
        std::vector<std::string> out;
        for (const auto& [level, text] : lines)
            if (text.find(": Lua: ") != std::string::npos)
                out.push_back(std::to_string(level) + " " + text);
        return out;
    }

    std::vector<kv::lua::coroutine_t::owner_t<driver_t>> drivers;
    std::map<int, delivery_t> deliveries;
    std::vector<std::string> printed;
    std::vector<std::string> asked; // quisad's questions, in order
    std::size_t process_lookups = 0;
    int sessions = 0;

private:
    static std::string params_text(const kv::lua::lookup::params_t& params)
    {
        const std::map<std::string, std::string> sorted(params.begin(), params.end());
        std::string text;
        for (const auto& [key, value] : sorted)
            text += " " + key + "=" + value;
        return text;
    }

    static int record_print(lua_State* L)
    {
        auto* self = static_cast<hook_guide_test*>(lua_touserdata(L, lua_upvalueindex(1)));
        std::string line;
        const int n = lua_gettop(L);
        for (int i = 1; i <= n; ++i) {
            std::size_t size = 0;
            const char* text = luaL_tolstring(L, i, &size);
            if (i > 1)
                line += ' ';
            line.append(text, size);
            lua_pop(L, 1);
        }
        self->printed.push_back(line);
        return 0;
    }
};

TEST_F(hook_guide_test, the_guide_holds_the_samples_this_test_runs)
{
    std::set<std::string> names;
    for (const auto& [name, code] : guide_samples())
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"example", "revisions", "stored", "context", "lists", "addresses",
                                             "lookups", "waits", "stopped", "memory"}));
    // The example is the demo's hook itself, and the README leads to the guide.
    EXPECT_EQ(sample("example").code, read_file(source_tree() / "tools/demo/hook.lua"));
    EXPECT_NE(read_file(source_tree() / "README.md").find("](HOOKS.md)"), std::string::npos);
}

TEST_F(hook_guide_test, the_example_decides_by_the_demo_lists)
{
    ASSERT_NO_FATAL_FAILURE(load_revision(sample("example").code));
    struct case_t {
        unsigned short port;
        verdict_t verdict;
        std::vector<std::string> asked;
    } const cases[] = {
        {8001, PASS, {"lookup allmatch@pass_ports"}},
        {8002, DROP, {"lookup allmatch@pass_ports", "check 8002 allmatch@drop_ports"}},
        {8003, REJECT,
         {"lookup allmatch@pass_ports", "check 8003 allmatch@drop_ports", "check 8003 allmatch@reject_ports"}},
        {80, CHECK, {"lookup allmatch@pass_ports", "check 80 allmatch@drop_ports", "check 80 allmatch@reject_ports"}},
    };
    for (const auto& c : cases) {
        asked.clear();
        lines.clear();
        process_lookups = 0;
        const int id = start_session(c.port);
        settle();
        const delivery_t& d = deliveries[id];
        ASSERT_TRUE(d.delivered) << c.port;
        EXPECT_EQ(d.error, "") << c.port;
        EXPECT_EQ(d.verdict, c.verdict) << c.port;
        EXPECT_EQ(asked, c.asked) << c.port;
        // Only a CHECK looks the process up, for the user and executable it hands on.
        const bool checked = c.verdict == CHECK;
        std::vector<std::string> logged{"1 Session " + std::to_string(id) +
                                        ": Lua: hook: output 10.0.0.1:40000 -> 10.0.0.2:" + std::to_string(c.port)};
        if (checked)
            logged.push_back("0 Session " + std::to_string(id) + ": " + checking_line);
        EXPECT_EQ(hook_lines(), logged) << c.port;
        EXPECT_EQ(process_lookups, checked ? 1u : 0u) << c.port;
        EXPECT_EQ(d.artifacts.exe_path.has_value(), checked) << c.port;
        EXPECT_EQ(d.artifacts.user.has_value(), checked) << c.port;
    }
}

TEST_F(hook_guide_test, revisions_share_globals_and_keep_their_own_locals)
{
    const std::string& chunk = sample("revisions").code;
    ASSERT_NO_FATAL_FAILURE(load_revision(chunk));
    start_session();
    start_session();
    settle();
    auto first = hook_lines();
    std::sort(first.begin(), first.end()); // both woke in one turn of the loop
    EXPECT_EQ(first, (std::vector<std::string>{"1 Session 1: Lua: load 1: session 1 of 2",
                                                "1 Session 2: Lua: load 1: session 2 of 2"}));

    lines.clear();
    start_session(); // waits in its sleep while the next revision loads
    ASSERT_NO_FATAL_FAILURE(load_revision(chunk));
    settle();
    start_session();
    settle();
    EXPECT_EQ(hook_lines(), (std::vector<std::string>{"1 Session 3: Lua: load 2: session 3 of 3",
                                                       "1 Session 4: Lua: load 2: session 1 of 1"}));
    for (int id = 1; id <= 4; ++id) {
        EXPECT_TRUE(deliveries[id].delivered) << id;
        EXPECT_EQ(deliveries[id].verdict, PASS) << id;
    }
}

// The samples that show what they print.
struct printing_case_t {
    const char* sample;
    verdict_t verdict;
    std::vector<std::string> hook_lines; // what the hook logs through morva
    std::vector<std::string> asked;      // of quisad
    std::size_t process_lookups;
    std::vector<std::string> warnings = {}; // logged at Warning or above
};

void PrintTo(const printing_case_t& c, std::ostream* out)
{
    *out << c.sample;
}

class hook_guide_printing_test : public hook_guide_test, public testing::WithParamInterface<printing_case_t> {};

TEST_P(hook_guide_printing_test, prints_what_the_guide_shows)
{
    const printing_case_t& c = GetParam();
    const sample_t run = with_files(sample(c.sample));
    ASSERT_NO_FATAL_FAILURE(load_revision(run.code));
    const int id = start_session();
    settle();
    const delivery_t& d = deliveries[id];
    ASSERT_TRUE(d.delivered);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(printed, run.shown);
    EXPECT_EQ(hook_lines(), c.hook_lines);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(process_lookups, c.process_lookups);
    EXPECT_EQ(warnings(), c.warnings);
    // A PASS, DROP or REJECT takes only what the hook found, a CHECK looks
    // both up: these samples find none of them but "context", which passes.
    const bool found = c.verdict == CHECK || std::string(c.sample) == "context";
    EXPECT_EQ(d.artifacts.user.has_value(), found);
    EXPECT_EQ(d.artifacts.exe_path.has_value(), found);
}

INSTANTIATE_TEST_SUITE_P(
    samples, hook_guide_printing_test,
    testing::Values(
        // A number stored as the user: left out with a Warning, also after a PASS.
        printing_case_t{"stored", PASS, {}, {}, 0, {"3 Session 1: Field \"user\" is not a string"}},
        // Four facts of the process read, one lookup.
        printing_case_t{"context", PASS, {"2 Session 1: Lua: client 10.0.0.1:40000"}, {}, 1},
        // A FIFO refused, not read as an empty list.
        printing_case_t{"lists", PASS, {}, {}, 0},
        printing_case_t{"addresses", PASS, {}, {}, 0},
        // The port is refused before it reaches quisad; the CHECK looks the process up.
        printing_case_t{"lookups", CHECK, {"0 Session 1: " + checking_line},
                        {"lookup allmatch@pass_ports", "check 10.0.0.1 allmatch@trusted_hosts zone=office"}, 1},
        printing_case_t{"waits", DROP, {}, {}, 0},
        // A buffer past the limit, then a string the limit refuses after several runs.
        printing_case_t{"memory", PASS, {}, {}, 0}),
    [](const testing::TestParamInfo<printing_case_t>& info) { return std::string(info.param.sample); });

// A session stopped by its budget: no pcall catches the stop and nothing of
// the hook runs after it; the session is CHECK with the stop's error, logged
// as the guide shows, and hands pellad nothing, not even what the hook stored.
TEST_F(hook_guide_test, a_stopped_session_is_checked_without_artifacts)
{
    ASSERT_NO_FATAL_FAILURE(load_revision(sample("stopped").code));
    const int id = start_session();
    settle();
    const delivery_t& d = deliveries[id];
    ASSERT_TRUE(d.delivered);
    const std::string stop = "hook.lua:4: instruction budget of 20000000 exceeded without a wait";
    EXPECT_EQ(d.error, stop);
    EXPECT_EQ(d.verdict, CHECK);
    EXPECT_FALSE(d.artifacts.user.has_value());
    EXPECT_FALSE(d.artifacts.exe_path.has_value());
    EXPECT_EQ(printed, std::vector<std::string>{});
    EXPECT_EQ(hook_lines(), std::vector<std::string>{}); // not even the CHECK's Debug line
    EXPECT_EQ(process_lookups, 0u);

    const std::string logged = "Session " + std::to_string(id) + ": " + stop + ": user=alice";
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::make_pair(int(log_info), logged)), lines.end());
    // The guide shows that line (for its session 7), wrapped where it runs long.
    std::string guide = replaced(read_file(source_tree() / "HOOKS.md"), "\n", " ");
    EXPECT_NE(guide.find("`" + replaced(logged, "Session " + std::to_string(id), "Session 7") + "`"),
              std::string::npos);
}

} // namespace
