// The runtime layer: registry entries, read-only proxies, text utilities, the
// exception userdata, tagged coroutines and the conversion of native errors.
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "tests/lua/lua_fixture.hpp"

namespace {

using morva_test::lua_fixture;
using morva_test::script_t;

// Fixture that installs three globals for scripts: `make_const` (the registry's proxy maker),
// `wait_value` (a wait completed by the fixture's event loop) and `current` (the running coroutine
// as a comparable value).
class runtime_test : public lua_fixture {
public:
    runtime_test()
    {
        // The registry entry is pushed and then stored as a global, so scripts call the same
        // function the registry holds.
        kv::lua::get_registry(L, kv::lua::registry_key::make_const);
        set_global("make_const");
        // The fixture pointer becomes upvalue 1 of `wait_value`, so the static function can reach
        // `io` and `started`.
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, wait_value, 1);
        set_global("wait_value");
        lua_pushcfunction(L, current);
        set_global("current");
    }

    // wait_value(v): waits for the event loop, then returns v.
    static int wait_value(lua_State* L)
    {
        // The light userdata pushed in the constructor is read back as the fixture.
        auto* self = static_cast<runtime_test*>(lua_touserdata(L, lua_upvalueindex(1)));
        // Raises a Lua argument error when called with no argument, so a wait never starts without
        // a value to return.
        luaL_checkany(L, 1);
        // `begin_wait` comes before any posting; the C-call-boundary test expects `started` to
        // stay 0 when a yield is impossible there.
        const auto ticket = kv::lua::coroutine_t::begin_wait(L);
        lua_pushvalue(L, 1);
        // The copy of argument 1 is held in a shared registry reference, so the posted completion
        // and its answer can both keep it until the resumed thread receives it.
        auto value = std::make_shared<kv::lua::registry_ref_t>(L);
        // Counts only waits that got past `begin_wait` and are about to be posted.
        ++self->started;
        // The completion runs later on `io`, wrapped by the coroutine; its answer pushes the held
        // value onto the thread it resumes.
        boost::asio::post(self->io, ticket.co->wrap([ticket, value] {
            ticket.answer([value](lua_State* T) { value->push(T); });
        }));
        // Continuation after the resume: `take_answer` fetches the answer for the context id, and
        // its one pushed value becomes the single result.
        return kv::lua::coroutine_t::yield_wait(L, ticket, [](lua_State* L, int, lua_KContext id) {
            kv::lua::coroutine_t::take_answer(L, id);
            return 1;
        });
    }

    // current(): the running program coroutine, as a value to compare.
    static int current(lua_State* L)
    {
        // Outside any run `running()` is null and the script gets nil; inside, the pointer is
        // returned as light userdata.
        if (kv::lua::coroutine_t* co = kv::lua::coroutine_t::running())
            lua_pushlightuserdata(L, co);
        else
            lua_pushnil(L);
        return 1;
    }

    // Used by tests to check that no coroutine stays current after runs end.
    static void* running_pointer() { return kv::lua::coroutine_t::running(); }

    int started = 0;
};

// Each well-known key resolves to the expected Lua type in a fresh state; host-object keys read
// nil because those objects are kept outside the registry.
TEST_F(runtime_test, registry_entries_of_a_new_state)
{
    struct entry_t {
        const char* key;
        int type;
    } const entries[] = {
        // A host object: kept beside the allocator, out of the registry.
        {kv::lua::registry_key::state, LUA_TNIL},
        {kv::lua::registry_key::table_getter, LUA_TFUNCTION},
        {kv::lua::registry_key::make_const, LUA_TFUNCTION},
        {kv::lua::registry_key::coroutine_tag, LUA_TTABLE},
        // Kept on the native side, where no script reads it.
        {"kv.lua.coroutine", LUA_TNIL},
        {kv::lua::registry_key::coroutine_environment, LUA_TTABLE},
        {kv::lua::registry_key::exception_ptr_metatable, LUA_TTABLE},
    };
    for (const auto& entry : entries) {
        kv::lua::get_registry(L, entry.key);
        EXPECT_EQ(lua_type(L, -1), entry.type) << entry.key;
        lua_pop(L, 1);
    }
    // The state is found both as the main state and as the host object under
    // `registry_key::state`.
    EXPECT_EQ(kv::lua::main_state(L), L);
    EXPECT_EQ(kv::lua::host_pointer<lua_State>(L, kv::lua::registry_key::state), L);
    EXPECT_EQ(running_pointer(), nullptr);

    // The exception metatable names itself through `__name`.
    kv::lua::get_registry(L, kv::lua::registry_key::exception_ptr_metatable);
    lua_getfield(L, -1, "__name");
    EXPECT_STREQ(lua_tostring(L, -1), "kv.lua.exception_ptr_metatable");
    lua_pop(L, 2);

    // The getter honours metamethods.
    EXPECT_EQ(run_plain(R"(
        local t = setmetatable({}, { __index = function(_, k) return k .. "!" end })
        local getter = ...
    )"), "");
    // The stack holds getter, then the table the chunk returns, then "b". `getter(t, "b")` finds
    // no raw field, so `__index` yields "b!"; raw key `a` is never consulted.
    kv::lua::get_registry(L, kv::lua::registry_key::table_getter);
    load("return setmetatable({ a = 1 }, { __index = function(_, k) return k .. '!' end })");
    lua_call(L, 0, 1);
    lua_pushliteral(L, "b");
    lua_call(L, 2, 1);
    EXPECT_STREQ(lua_tostring(L, -1), "b!");
    lua_pop(L, 1);
}

// Host objects live beside the state's allocator: found by their key (its
// text too), replaced by a later set, never in the registry; a state made
// otherwise has no place for them.
TEST_F(runtime_test, host_objects_stay_out_of_the_registry)
{
    int first = 0;
    int second = 0;
    // A separate string with the same text, so the lookup below has to match the key by content
    // rather than by pointer.
    const std::string equal_text(kv::lua::registry_key::state);
    kv::lua::set_host_pointer(L, "test.host", &first);
    EXPECT_EQ(kv::lua::host_pointer<int>(L, "test.host"), &first);
    EXPECT_EQ(kv::lua::host_pointer<lua_State>(L, equal_text.c_str()), L);
    // A second set under the same key replaces the first.
    kv::lua::set_host_pointer(L, "test.host", &second);
    EXPECT_EQ(kv::lua::host_pointer<int>(L, "test.host"), &second);
    // An unset key gives null rather than throwing.
    EXPECT_EQ(kv::lua::host_pointer(L, "test.unset"), nullptr);
    kv::lua::get_registry(L, "test.host");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);

    // From any thread of the state, also while another allocator is put in
    // front of the state's own (as a test that watches allocations does).
    EXPECT_EQ(kv::lua::host_pointer<int>(lua_newthread(L), "test.host"), &second);
    lua_pop(L, 1);
    void* own_ud = nullptr;
    const lua_Alloc own = lua_getallocf(L, &own_ud);
    // Static because a lambda must be captureless to convert to `lua_Alloc`; it forwards each call
    // to the state's own allocator.
    static lua_Alloc inner = nullptr;
    inner = own;
    lua_setallocf(L, [](void* ud, void* p, size_t o, size_t n) { return inner(ud, p, o, n); }, own_ud);
    EXPECT_EQ(kv::lua::host_pointer<int>(L, "test.host"), &second);
    // Restores the original allocator before the fixture closes the state.
    lua_setallocf(L, own, own_ud);

    // A state made by `luaL_newstate` has no place for host objects: setting throws `logic_error`
    // and lookup gives null.
    const std::unique_ptr<lua_State, void (*)(lua_State*)> plain(luaL_newstate(), lua_close);
    EXPECT_THROW(kv::lua::set_host_pointer(plain.get(), "test.host", &first), std::logic_error);
    EXPECT_EQ(kv::lua::host_pointer(plain.get(), "test.host"), nullptr);
}

TEST_F(runtime_test, read_only_proxies)
{
    EXPECT_EQ(run_plain(R"(
        local inner = { b = 2 }
        local t = { a = 1, _hidden = 2, ["~tilde"] = 3, nested = inner, 10, 20 }
        local p = make_const(t)
        assert(make_const(t) == p, "one proxy per table")
        assert(p.a == 1 and p[1] == 10 and p[2] == 20)
        assert(p._hidden == nil and p["~tilde"] == nil, "hidden keys read nil")
        assert(p.nested.b == 2 and p.nested == make_const(inner) and p.nested ~= inner, "nested tables are proxies")
        assert(#p == 2)
        assert(tostring(p) == tostring(t))
        assert(getmetatable(p) == true)
        assert(not pcall(setmetatable, p, {}))
        assert(next(p) == nil, "the proxy itself is empty")

        local seen = {}
        for k, v in pairs(p) do seen[#seen + 1] = tostring(k) .. "=" .. type(v) end
        table.sort(seen)
        assert(table.concat(seen, ",") == "1=number,2=number,a=number,nested=table", table.concat(seen, ","))
        for k, v in pairs(p) do if k == "nested" then assert(v == p.nested) end end
    )"), "");
}

TEST_F(runtime_test, writes_through_a_proxy)
{
    // Every new or existing key, hidden ones included, is refused at the writer's position.
    for (const char* write : {"p.a = 5", "p.new = 1", "p._hidden = 1", "p[1] = 0", "p.nested.b = 3"}) {
        const std::string error = run_plain(std::string("local p = make_const({ a = 1, nested = {} })\n") + write);
        EXPECT_EQ(error, "test:2: Table modification is not allowed") << write;
    }
    // A table whose metatable takes assignments gets them; hidden keys stay refused.
    EXPECT_EQ(run_plain(R"(
        local log = {}
        local obj = setmetatable({}, { __newindex = function(t, k, v) log[#log + 1] = k .. "=" .. v end })
        local p = make_const(obj)
        p.x = 1
        assert(log[1] == "x=1" and rawget(obj, "x") == nil)
        assert(not pcall(function() p._y = 2 end))
        assert(#log == 1)
    )"), "");
}

TEST_F(runtime_test, proxy_concatenation_and_length_follow_the_table)
{
    EXPECT_EQ(run_plain(R"(
        local obj = setmetatable({}, {
            __concat = function(a, b)
                return (type(a) == "table" and "T" or a) .. (type(b) == "table" and "T" or b)
            end,
            __len = function() return 7 end,
        })
        local p = make_const(obj)
        assert("x" .. p == "xT")
        assert(p .. "y" == "Ty")
        assert(#p == 7)
    )"), "");
    // Without a `__concat` on the table, concatenating its proxy fails just as concatenating the
    // table would.
    EXPECT_NE(run_plain("return make_const({}) .. 'x'").find("attempt to concatenate"), std::string::npos);
}

TEST_F(runtime_test, type_names_and_mismatch_texts)
{
    // Any code outside the known range, such as 42, reads "no value", like `LUA_TNONE`.
    const std::pair<int, const char*> names[] = {
        {LUA_TNIL, "nil"},           {LUA_TBOOLEAN, "boolean"},    {LUA_TLIGHTUSERDATA, "light userdata"},
        {LUA_TNUMBER, "number"},     {LUA_TSTRING, "string"},      {LUA_TTABLE, "table"},
        {LUA_TFUNCTION, "function"}, {LUA_TUSERDATA, "userdata"},  {LUA_TTHREAD, "thread"},
        {LUA_TNONE, "no value"},     {42, "no value"},
    };
    for (const auto& [type, name] : names)
        EXPECT_EQ(kv::lua::type_name(type), name) << type;
    EXPECT_EQ(kv::lua::type_mismatch_text(LUA_TSTRING, LUA_TNIL), "Expected string, got nil");
}

TEST_F(runtime_test, error_texts)
{
    struct case_t {
        const char* value;
        const char* text;
    } const cases[] = {
        {"return 'plain'", "plain"},
        {"return 3", "3"},
        {"return 2.5", "2.5"},
        {"return {}", "Unexpected error"},
        {"return true", "Unexpected error"},
        {"return setmetatable({}, { __tostring = function() return 'meta' end })", "meta"},
    };
    for (const auto& c : cases) {
        load(c.value);
        lua_call(L, 0, 1);
        // Measured after the call, with the error object on top; `error_text` must pop exactly
        // that one value.
        const int top = lua_gettop(L);
        EXPECT_EQ(kv::lua::error_text(L), c.text) << c.value;
        EXPECT_EQ(lua_gettop(L), top - 1) << "the error object is popped";
    }
}

TEST_F(runtime_test, string_conversions)
{
    lua_pushlstring(L, "a\0b", 3);
    EXPECT_EQ(kv::lua::to_string(L, -1), std::string("a\0b", 3));
    lua_pushinteger(L, 12);
    // Integer 12 becomes "12", and the stack slot becomes a string too, as with `lua_tolstring`.
    EXPECT_EQ(kv::lua::to_string(L, -1), "12");
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING) << "converted in place";
    lua_pop(L, 2);

    load("return setmetatable({}, { __tostring = function() return 'shown' end })");
    lua_call(L, 0, 1);
    EXPECT_EQ(kv::lua::tostring(L, -1), "shown");
    // `to_string_or_meta` goes through `__tostring` but leaves the table itself on the stack.
    EXPECT_EQ(kv::lua::to_string_or_meta(L, -1), "shown");
    EXPECT_EQ(lua_type(L, -1), LUA_TTABLE) << "the value stays";
    lua_pop(L, 1);

    // Without "__tostring" only strings and numbers pass.
    lua_pushcfunction(L, [](lua_State* L) {
        kv::lua::to_string_or_meta(L, 1);
        return 0;
    });
    set_global("to_string_or_meta");
    EXPECT_EQ(run_plain("to_string_or_meta(5) to_string_or_meta('x')"), "");
    // A table without `__tostring` fails the argument check, with the standard "bad argument"
    // wording naming the global.
    EXPECT_EQ(run_plain("to_string_or_meta({})"), "test:1: bad argument #1 to 'to_string_or_meta' (string expected, got table)");
    EXPECT_EQ(run_plain("to_string_or_meta()"), "test:1: bad argument #1 to 'to_string_or_meta' (value expected)");

    // A failing "__tostring" does not escape safe_tostring.
    load("return setmetatable({}, { __tostring = function() error('broken', 0) end })");
    lua_call(L, 0, 1);
    // The error raised inside `__tostring` is caught, and its message is returned as the text.
    EXPECT_EQ(kv::lua::safe_tostring(L, -1), "broken");
    lua_pop(L, 1);
}

TEST_F(runtime_test, exception_userdata)
{
    kv::lua::push_exception(L, std::make_exception_ptr(std::runtime_error("native failure")));
    const std::exception_ptr* held = kv::lua::test_exception(L, -1);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kv::util::exception_message(*held), "native failure");
    EXPECT_EQ(kv::lua::tostring(L, -1), "native failure");
    lua_pop(L, 1);

    // A thrown non-`std::exception` value has no message, so the userdata prints the fixed
    // fallback text.
    kv::lua::push_exception(L, std::make_exception_ptr(42));
    EXPECT_EQ(kv::lua::tostring(L, -1), "Unexpected exception");
    lua_pop(L, 1);

    lua_newtable(L);
    // A plain table is not the exception userdata, so `test_exception` gives null rather than
    // raising.
    EXPECT_EQ(kv::lua::test_exception(L, -1), nullptr);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0); // "__gc" releases the held exceptions (the leak check sees it)
}

TEST_F(runtime_test, native_exceptions_become_lua_errors_and_destructors_run)
{
    // Static because the `lua_CFunction` lambdas cannot capture; it is reset before the three
    // calls.
    static int destroyed;
    destroyed = 0;
    struct witness_t {
        ~witness_t() { ++destroyed; }
    };
    lua_pushcfunction(L, [](lua_State* L) {
        witness_t witness;
        return kv::lua::guarded(L, []() -> int { throw std::runtime_error("native text"); });
    });
    set_global("throws");
    lua_pushcfunction(L, [](lua_State* L) {
        witness_t witness;
        // If this string's destructor were skipped on the error, the leak check would report it.
        std::string held(100, 'x'); // heap memory the leak check would report
        return luaL_error(L, "lua error %d", 7);
    });
    set_global("raises");

    EXPECT_EQ(run_plain("throws()"), "test:1: native text");
    // Under `pcall` the caught error object is the bare native text, without a position.
    EXPECT_EQ(run_plain("local ok, e = pcall(throws) assert(not ok and e == 'native text')"), "");
    EXPECT_EQ(run_plain("raises()"), "test:1: lua error 7");
    // Three calls in all: `throws` twice and `raises` once, and each call's witness was destroyed.
    EXPECT_EQ(destroyed, 3);
}

TEST_F(runtime_test, coroutine_ends)
{
    struct case_t {
        const char* body;
        script_t::outcome_t outcome;
        const char* text; // first result or error
    } const cases[] = {
        {"return 1, 'two'", script_t::finished, "1"},
        {"error('boom', 0)", script_t::failed, "boom"},
        {"coroutine.yield()", script_t::failed, "Coroutine tag not found"},
        {"coroutine.yield(1)", script_t::failed, "Invalid coroutine tag"},
        {"coroutine.yield({})", script_t::failed, "Invalid coroutine tag"},
        {"return wait_value('waited')", script_t::finished, "waited"},
    };
    // Each case starts a script, runs the loop dry and checks for exactly one end; a bare
    // `coroutine.yield` fails because program yields must carry a valid tag.
    for (const auto& c : cases) {
        auto& script = start(c.body);
        drain();
        EXPECT_EQ(script.outcome, c.outcome) << c.body;
        EXPECT_EQ(script.ends, 1) << c.body;
        EXPECT_EQ(script.outcome == script_t::finished ? script.results.at(0) : script.error, c.text) << c.body;
    }
    EXPECT_EQ(running_pointer(), nullptr);
}

TEST_F(runtime_test, waits_suspend_and_resume_in_order)
{
    auto& script = start(R"(
        local a = wait_value(1)
        local b = wait_value(2)
        return a + b, current()
    )");
    // Starting runs the script up to its first wait, where it stays pending.
    EXPECT_EQ(script.outcome, script_t::pending);
    EXPECT_EQ(script.suspensions, 1);
    EXPECT_EQ(running_pointer(), nullptr) << "outside every run";
    drain();
    // The first completion resumes the script into its second wait; the second completion finishes
    // it with 1 + 2 = 3.
    EXPECT_EQ(script.suspensions, 2);
    ASSERT_EQ(script.outcome, script_t::finished);
    EXPECT_EQ(script.results[0], "3");
    char pointer[32];
    // `current()` pushed the coroutine pointer, and it prints as the address of the `script_t`, so
    // the script object itself is the coroutine.
    std::snprintf(pointer, sizeof pointer, "userdata: %p", static_cast<void*>(&script));
    EXPECT_EQ(script.results[1], pointer) << "the registry names the running coroutine";
}

TEST_F(runtime_test, nested_runs_leave_the_outer_coroutine_current)
{
    lua_pushlightuserdata(L, this);
    // Starts a second script synchronously inside the outer one's run, then returns.
    lua_pushcclosure(L, [](lua_State* L) {
        auto* self = static_cast<runtime_test*>(lua_touserdata(L, lua_upvalueindex(1)));
        luaL_loadstring(L, "return current()");
        self->scripts.push_back(kv::lua::coroutine_t::make<script_t>(L));
        self->scripts.back()->start();
        return 0;
    }, 1);
    set_global("run_inner");
    auto& outer = start(R"(
        local before = current()
        run_inner()
        return before == current(), before ~= nil
    )");
    // The outer script compares `current()` before and after the nested run: it must be the same,
    // non-nil value.
    drain();
    ASSERT_EQ(outer.outcome, script_t::finished) << outer.error;
    EXPECT_EQ(outer.results, (std::vector<std::string>{"true", "true"}));
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[1]->results.at(0), outer.results.at(0));
    EXPECT_EQ(running_pointer(), nullptr);
}

TEST_F(runtime_test, each_run_sees_the_environment_current_at_creation)
{
    lua_newtable(L);
    lua_pushliteral(L, "first");
    lua_setfield(L, -2, "name");
    // The "first" environment is set before the coroutine is made.
    kv::lua::set_registry(L, kv::lua::registry_key::coroutine_environment);
    load(R"(
        local env = ...
        wait_value(0)
        return env().name
    )");
    lua_pushcfunction(L, [](lua_State* L) {
        kv::lua::get_registry(L, kv::lua::registry_key::coroutine_environment);
        return 1;
    });
    set_global("env");
    // Made while "first" is the environment; the registry is then replaced with "second" before
    // the start.
    scripts.push_back(kv::lua::coroutine_t::make<script_t>(L));
    auto& script = *scripts.back();

    lua_newtable(L);
    lua_pushliteral(L, "second");
    lua_setfield(L, -2, "name");
    kv::lua::set_registry(L, kv::lua::registry_key::coroutine_environment);
    // Passes the `env` global into the script's thread as its one argument, matching `start(1)`.
    lua_getglobal(script.thread(), "env");
    script.start(1);
    drain();
    ASSERT_EQ(script.outcome, script_t::finished) << script.error;
    // Even across the wait, the script's registry entry reads the environment from its creation
    // time.
    EXPECT_EQ(script.results.at(0), "first");
    EXPECT_EQ(run_plain("assert(env().name == 'second')"), "") << "the outer environment is back";
}

TEST_F(runtime_test, destroyed_while_suspended_its_completion_does_nothing)
{
    auto& script = start("wait_value(1) error('must not run')");
    EXPECT_EQ(script.suspensions, 1);
    // Destroying the suspended script, then collecting its thread, leaves only the posted
    // completion; draining it must not resume the code after the wait.
    scripts.clear();
    lua_gc(L, LUA_GCCOLLECT, 0);
    drain();
    EXPECT_EQ(running_pointer(), nullptr);
}

TEST_F(runtime_test, waiting_outside_a_coroutine_or_where_no_yield_can_happen)
{
    // Outside a coroutine, `begin_wait` raises at once.
    EXPECT_EQ(run_plain("wait_value(1)"), "test:1: No coroutine is running");
    // A yield across a C call is refused before the wait starts, so no
    // completion is left behind to resume the script later.
    auto& script = start(R"(
        local ok, e = pcall(table.sort, { 2, 1 }, function(a, b) wait_value(1) return a < b end)
        return ok, e
    )");
    // Nothing was posted, since the refusal came before `started` was counted.
    EXPECT_EQ(started, 0);
    drain();
    ASSERT_EQ(script.outcome, script_t::finished);
    EXPECT_EQ(script.results.at(0), "false");
    EXPECT_NE(script.results.at(1).find("attempt to yield across a C-call boundary"), std::string::npos);
    EXPECT_EQ(script.ends, 1);
}

TEST_F(runtime_test, an_ended_coroutine_is_not_resumed_again)
{
    // A binding that misbehaves: two completions for one wait.
    lua_pushlightuserdata(L, this);
    // Posts two completions for a single ticket; the second arrives after the script has already
    // returned.
    lua_pushcclosure(L, [](lua_State* L) {
        auto* self = static_cast<runtime_test*>(lua_touserdata(L, lua_upvalueindex(1)));
        const auto ticket = kv::lua::coroutine_t::begin_wait(L);
        for (int i = 0; i < 2; ++i)
            boost::asio::post(self->io, ticket.co->wrap([ticket] { ticket.answer(nullptr); }));
        return kv::lua::coroutine_t::yield_wait(L, ticket, [](lua_State* L, int, lua_KContext id) {
            kv::lua::coroutine_t::take_answer(L, id);
            return 0;
        });
    }, 1);
    set_global("wait_twice");
    auto& script = start("wait_twice() return 'done'");
    drain();
    EXPECT_EQ(script.outcome, script_t::finished);
    // The late second completion neither resumes the ended script nor counts a second end.
    EXPECT_EQ(script.ends, 1);
}

} // namespace
