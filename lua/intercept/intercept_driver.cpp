#include "lua/intercept/intercept_driver.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lua/binding/native_errors.hpp"
#include "lua/binding/runtime.hpp"
#include "lua/binding/value_text.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/coroutines/thread_marks.hpp"
#include "lua/intercept/connection_context.hpp"

namespace fw::lua::intercept {

namespace {

// Puts the session's body below the hook on top of L's stack: a plain
// function, which costs no allocation; the hook is its first argument.
lua_State* push_body(lua_State* L)
{
    lua_pushcfunction(L, call_get_artifacts);
    lua_insert(L, -2);
    return L;
}

// Prefixes every line logged while the session's thread runs. A future the
// hook starts keeps a copy, which may outlive the session.
class session_log_handler {
public:
    session_log_handler(std::shared_ptr<kv::util::logger_t> saved, std::string id)
        : saved_(std::move(saved)), id_(std::move(id))
    {
    }

    void operator()(kv::util::log_level_t level, const std::string& text) const
    {
        (*saved_)(level, "Session " + id_ + ": " + text);
    }

private:
    std::shared_ptr<kv::util::logger_t> saved_;
    std::string id_;
};

// A number as its integer conversion; text when it has none.
std::string number_text(lua_State* L, int index, kv::lua::after_run_texts_t& texts)
{
    if (lua_isinteger(L, index))
        return std::to_string(lua_tointeger(L, index));
    const lua_Number n = std::trunc(lua_tonumber(L, index));
    if (n >= -9223372036854775808.0 && n < 9223372036854775808.0)
        return std::to_string(static_cast<long long>(n));
    return texts.message_text(L, index);
}

struct written_verdict_t {
    std::string_view word;
    verdict_t verdict;
};
constexpr written_verdict_t written_verdicts[] = {
    {"PASS", PASS},     {"pass", PASS},   {"DROP", DROP},   {"drop", DROP},
    {"REJECT", REJECT}, {"reject", REJECT}, {"CHECK", CHECK}, {"check", CHECK},
};

// The verdict of a word as hooks write it, which needs no conversion.
std::optional<verdict_t> written_verdict(std::string_view word)
{
    for (const auto& [written, verdict] : written_verdicts)
        if (word == written)
            return verdict;
    return std::nullopt;
}

// The verdict of a word in lower case.
std::optional<verdict_t> lowered_verdict(std::string_view text)
{
    if (text == "check")
        return CHECK;
    if (text == "pass")
        return PASS;
    if (text == "drop")
        return DROP;
    if (text == "reject")
        return REJECT;
    return std::nullopt;
}

// The session's outcome, decided here once: the verdict of what the hook
// returned at index, or why there is none.
int decide_outcome(lua_State* L, bool ok, int index)
{
    if (!ok)
        return HOOK_FAILED;
    if (lua_type(L, index) != LUA_TSTRING)
        return NO_VERDICT;
    std::size_t size = 0;
    const char* data = lua_tolstring(L, index, &size);
    const std::string_view word(data, size);
    if (const auto verdict = written_verdict(word))
        return *verdict;
    const auto verdict = lowered_verdict(kv::lua::lower_case(kv::lua::cut_text(word)));
    return verdict ? static_cast<int>(*verdict) : static_cast<int>(NO_VERDICT);
}

// Anything but PASS, DROP and REJECT goes to pellad.
bool checked(int outcome)
{
    return outcome != PASS && outcome != DROP && outcome != REJECT;
}

// The driver whose body is the running function of L: L is the thread of a
// driver that the daemon resumed, and the function runs at the bottom of
// that thread. Found from what the runtime keeps natively, never from a
// value a script could hand over, and null for any call a script makes (the
// debug library gives scripts the body too).
driver_t* own_driver(lua_State* L)
{
    lua_Debug caller;
    if (lua_getstack(L, 1, &caller) != 0)
        return nullptr;
    const kv::lua::resume_link_t* link = kv::lua::running_link(L);
    if (link == nullptr || link->kind != kv::lua::resume_link_t::kind_t::program)
        return nullptr;
    auto* driver = dynamic_cast<driver_t*>(link->co);
    return driver != nullptr && driver->thread() == L ? driver : nullptr;
}

int after_artifacts(lua_State*, int, lua_KContext)
{
    return 4;
}

// Pushes a fact a CHECK hands on: the value the hook stored in ctx (at 2),
// else what the context's own lookup (at 3, nil for none) finds, which may
// wait for the connection's process; then goes on with `next`. Read natively
// and through the lookup taken before the hook ran: ctx is its own
// metatable, and the hook may replace its "__index".
int read_fact(lua_State* L, const char* name, lua_KFunction next)
{
    lua_pushstring(L, name);
    if (lua_rawget(L, 2) != LUA_TNIL || lua_isnil(L, 3))
        return next(L, LUA_OK, 0);
    lua_pop(L, 1);
    lua_pushvalue(L, 3);
    lua_pushvalue(L, 2);
    lua_pushstring(L, name);
    lua_callk(L, 2, 1, 0, next);
    return next(L, LUA_OK, 0);
}

// The user is read after the executable path, as a hook would read them:
// what the hook's futures store meanwhile counts.
int after_exe_path(lua_State* L, int, lua_KContext)
{
    return read_fact(L, "user", after_artifacts);
}

// After the hook's protected call: (hook, ctx, index, val) on the stack, or
// the error object in val's place. Decides the outcome natively, so that
// only a CHECK of the session's own hook starts its CHECK road, whatever a
// script calls, and hands it on to the driver beside val.
int after_hook(lua_State* L, int status, lua_KContext)
{
    // A run the budget or the clock ended inside the hook (an allocation the
    // budget refused unwinds as Lua's memory error, which the pcall caught)
    // ends here with the run's error, as it would at the next instruction.
    kv::lua::charge_budget(L, 0);
    const bool ok = status == LUA_OK || status == LUA_YIELD;
    const int outcome = kv::lua::guarded(L, [&] {
        const int decided = decide_outcome(L, ok, 4);
        if (checked(decided))
            kv::util::log_lazy(log_debug, [] { return std::string("Lua: Verdict is CHECK; gathering hook artifacts for Pellad"); });
        return decided;
    });
    lua_pushinteger(L, outcome);
    if (!checked(outcome)) {
        // Only what the hook itself already caused to be looked up.
        lua_pushliteral(L, "exe_path");
        lua_rawget(L, 2);
        lua_pushliteral(L, "user");
        lua_rawget(L, 2);
        return 4;
    }
    // Told before the facts are gathered, so that the server connect starts meanwhile.
    if (driver_t* driver = own_driver(L))
        driver->hook_said_check();
    return read_fact(L, "exe_path", after_exe_path);
}

} // namespace

int call_get_artifacts(lua_State* L)
{
    // (hook, ctx) -> val, ok, exe_path, user
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_settop(L, 2);
    // The context's lookup, before the hook may replace it.
    if (const int type = luaL_getmetafield(L, 2, "__index"); type != LUA_TFUNCTION) {
        if (type != LUA_TNIL)
            lua_pop(L, 1);
        lua_pushnil(L);
    }
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    return after_hook(L, lua_pcallk(L, 1, 1, 0, 0, after_hook), 0);
}

driver_t::driver_t(lua_State* L, boost::asio::io_context& io, const connection_info_t& info, std::string id,
                   check_handler_t on_check)
    : coroutine_t(push_body(L), -2), io_(io), id_(std::move(id)), saved_logger_(std::make_shared<kv::util::logger_t>()),
      on_check_(std::move(on_check))
{
    lua_checkstack(thread(), 2);
    lua_xmove(L, thread(), 1);
    push_context(L, info);
    ctx_ = kv::lua::registry_ref_t(L);
    kv::util::log_lazy(log_info, [&] {
        return "Session " + id_ + ": started " + endpoint_text(info.source) + " -> " +
            endpoint_text(info.destination);
    });
    ctx_.push(thread());
    resume(2);
}

driver_t::~driver_t() = default;

void driver_t::set_completion_handler(completion_handler_t handler)
{
    handler_ = std::move(handler);
    deliver_result();
}

void driver_t::deliver_to(completion_handler_t handler)
{
    if (!result_) {
        handler_ = std::move(handler);
        return;
    }
    handler_ = nullptr;
    // Copies: the handler may destroy the driver.
    const artifacts_t artifacts = result_->artifacts;
    if (const auto* verdict = std::get_if<verdict_t>(&result_->outcome))
        handler(nullptr, *verdict, artifacts);
    else
        handler(std::get<std::exception_ptr>(result_->outcome), CHECK, artifacts);
}

void driver_t::hook_said_check()
{
    if (!on_check_)
        return;
    check_handler_t on_check = std::move(on_check_);
    on_check_ = nullptr;
    // What the handler logs is not the session's.
    restore_logger();
    try {
        on_check();
    } catch (...) {
        // Not through the script's frames: it ends the loop as a failure of
        // the delivery would.
        boost::asio::post(io_, [failure = std::current_exception()] { std::rethrow_exception(failure); });
    }
    on_coroutine_resume();
}

void driver_t::on_coroutine_resume()
{
    *saved_logger_ = kv::util::set_logger(session_log_handler(saved_logger_, id_));
}

void driver_t::on_suspended()
{
    restore_logger();
}

void driver_t::restore_logger()
{
    kv::util::set_logger(*saved_logger_);
}

void driver_t::on_finished()
{
    restore_logger();
    {
        // Every "__tostring" the texts below call is on the account of the
        // run that just ended.
        kv::lua::after_run_texts_t texts(thread(), hold_account());
        artifacts_t artifacts = read_artifacts();
        std::exception_ptr failure;
        std::optional<verdict_t> verdict;
        std::string failure_text;
        try {
            verdict = take_outcome(texts);
        } catch (const std::exception&) {
            failure = std::current_exception();
            failure_text = kv::util::exception_message(failure);
        }
        lua_settop(thread(), 0);
        if (verdict) {
            kv::util::log_lazy(log_info, [&] {
                return "Session " + id_ + ": " + verdict_log_word(*verdict) + " " + format_ctx_fields(texts);
            });
            result_ = result_t{std::move(artifacts), *verdict};
        } else {
            kv::util::log_lazy(log_info, [&] {
                return "Session " + id_ + ": " + failure_text + ": " + format_ctx_fields(texts);
            });
            result_ = result_t{std::move(artifacts), failure};
        }
    }
    deliver_result();
}

void driver_t::on_failed()
{
    restore_logger();
    {
        // As in on_finished: the texts of the error and the fields go on
        // with the run that failed or was stopped.
        kv::lua::after_run_texts_t texts(thread(), hold_account());
        std::exception_ptr failure = error_to_exception(texts);
        kv::util::log_lazy(log_info, [&] {
            return "Session " + id_ + ": " + kv::util::exception_message(failure) + ": " + format_ctx_fields(texts);
        });
        result_ = result_t{artifacts_t{}, failure};
    }
    deliver_result();
}

artifacts_t driver_t::read_artifacts()
{
    lua_State* T = thread();
    artifacts_t artifacts;
    auto read = [&](std::optional<std::string>& field, const char* name) {
        // A path or name no system gives is not copied on: the hook made it.
        if (lua_type(T, -1) == LUA_TSTRING && lua_rawlen(T, -1) > kv::lua::copied_text_limit)
            kv::util::log_lazy(log_warning, [&] {
                return "Session " + id_ + ": Field \"" + name + "\" is longer than "
                    + std::to_string(kv::lua::copied_text_limit) + " bytes";
            });
        else if (lua_type(T, -1) == LUA_TSTRING)
            field = kv::lua::to_string(T, -1);
        else if (!lua_isnil(T, -1))
            kv::util::log_lazy(log_warning, [&] {
                return "Session " + id_ + ": Field \"" + name + "\" is not a string";
            });
        lua_pop(T, 1);
    };
    read(artifacts.user, "user");
    read(artifacts.exe_path, "exe_path");
    return artifacts;
}

verdict_t driver_t::take_outcome(kv::lua::after_run_texts_t& texts)
{
    lua_State* T = thread();
    const lua_Integer outcome = lua_tointeger(T, -1);
    lua_pop(T, 1);
    if (outcome >= CHECK && outcome <= REJECT)
        return static_cast<verdict_t>(outcome);
    // No verdict: what the hook raised or returned says why.
    if (outcome == HOOK_FAILED)
        throw std::runtime_error(texts.message_text(T, -1));
    if (lua_type(T, -1) != LUA_TSTRING)
        throw std::runtime_error(kv::lua::type_mismatch_text(LUA_TSTRING, lua_type(T, -1)));
    std::size_t size = 0;
    const char* data = lua_tolstring(T, -1, &size);
    throw std::runtime_error("incorrect return value: " +
                             kv::lua::lower_case(kv::lua::cut_text(std::string_view(data, size))));
}

std::exception_ptr driver_t::error_to_exception(kv::lua::after_run_texts_t& texts)
{
    lua_State* T = thread();
    std::exception_ptr failure;
    if (const std::exception_ptr* held = kv::lua::test_exception(T, -1); held != nullptr && *held)
        failure = *held;
    else
        failure = std::make_exception_ptr(std::runtime_error(texts.message_text(T, -1)));
    lua_pop(T, 1);
    return failure;
}

std::string driver_t::format_ctx_fields(kv::lua::after_run_texts_t& texts)
{
    static const char* const names[] = {"src",   "dst",      "divert",    "uid", "gid",     "user",
                                        "group", "iface_in", "iface_out", "pid", "exe_path"};
    lua_State* T = thread();
    lua_checkstack(T, 2);
    ctx_.push(T);
    std::string fields;
    for (const char* name : names) {
        lua_pushstring(T, name);
        lua_rawget(T, -2);
        if (!lua_isnil(T, -1)) {
            if (!fields.empty())
                fields += ' ';
            fields += name;
            fields += '=';
            fields += lua_type(T, -1) == LUA_TNUMBER ? number_text(T, -1, texts) : texts.message_text(T, -1);
        }
        lua_pop(T, 1);
    }
    lua_pop(T, 1);
    return fields;
}

void driver_t::deliver_result()
{
    if (!result_ || !handler_)
        return;
    completion_handler_t handler = std::move(handler_);
    handler_ = nullptr;
    if (const auto* verdict = std::get_if<verdict_t>(&result_->outcome))
        boost::asio::post(io_, [handler = std::move(handler), verdict = *verdict, artifacts = result_->artifacts] {
            handler(nullptr, verdict, artifacts);
        });
    else
        boost::asio::post(io_, [handler = std::move(handler), failure = std::get<std::exception_ptr>(result_->outcome),
                                artifacts = result_->artifacts] { handler(failure, CHECK, artifacts); });
}

void register_intercept_module(lua_State* L, process_finder_t* process_finder)
{
    kv::lua::set_host_pointer(L, registry_key::process_finder, process_finder);

    kv::lua::push_holder_metatable<std::shared_ptr<void>>(L, registry_key::shared_ptr_metatable);
    lua_pop(L, 1);
}

} // namespace fw::lua::intercept
