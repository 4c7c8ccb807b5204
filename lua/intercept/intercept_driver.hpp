#pragma once
// One hook session per held connection: runs intercept_hook(ctx) in a program
// coroutine of its own and delivers the verdict, with the user name and the
// executable path: at once when the session ended before its handler was
// given, else by a call posted to the event loop. A CHECK is told as soon as
// the hook says it, while the user name and the executable path are gathered.
// Here too: the session's body (the native function through which every
// session calls the hook) and the registry entries it and the context use.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <lua.hpp>

#include "common/log_hook.hpp"
#include "lua/binding/registry.hpp"
#include "lua/coroutines/coroutine.hpp"
#include "lua/intercept/intercept_types.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::lua {
class after_run_texts_t;
}

namespace fw::lua::intercept {

class process_finder_t;

// Makes the registry entries of the hook session (registry_keys.hpp): the
// host process finder, the metatables of its userdata and the chunk the
// session's body reads a CHECK's artifacts with; once per state
// (script_state.hpp's open_hook_state).
void register_intercept_module(lua_State* L, process_finder_t* process_finder);

class driver_t : public kv::lua::coroutine_t {
public:
    // (null, verdict, artifacts) for a verdict, (failure, CHECK, artifacts) otherwise.
    using completion_handler_t = std::function<void(std::exception_ptr, verdict_t, const artifacts_t&)>;
    // The hook said CHECK (or failed): called once, before the artifacts are
    // gathered and before the completion, from inside the session's run.
    using check_handler_t = std::function<void()>;

    struct result_t {
        artifacts_t artifacts;
        std::variant<verdict_t, std::exception_ptr> outcome;
    };

    // Replaces the handler held; with the result known, posts it at once.
    void set_completion_handler(completion_handler_t handler);
    // With the result known, calls the handler with it inside this call (the
    // handler may destroy the driver); else holds it like set_completion_handler.
    void deliver_to(completion_handler_t handler);

    // The hook's verdict is CHECK: called by the session's own body only
    // (call_get_artifacts, which finds its driver natively), at most once.
    void hook_said_check();

protected:
    friend class kv::lua::coroutine_t;
    // Made by coroutine_t::make: takes the hook function from the top of L's
    // stack and starts the session; the verdict may be known when make returns.
    driver_t(lua_State* L, boost::asio::io_context& io, const connection_info_t& info, std::string id,
             check_handler_t on_check = {});
    ~driver_t() override;

private:
    void on_finished() override;
    void on_failed() override;
    void on_suspended() override;
    void on_coroutine_resume() override;

    void restore_logger();
    artifacts_t read_artifacts();
    // The texts of the hook's values below are taken with `texts`: on the
    // account of the run that just ended.
    // The outcome the body returned: its verdict, or throws the failure.
    verdict_t take_outcome(kv::lua::after_run_texts_t& texts);
    std::exception_ptr error_to_exception(kv::lua::after_run_texts_t& texts);
    std::string format_ctx_fields(kv::lua::after_run_texts_t& texts);
    void deliver_result();

    boost::asio::io_context& io_;
    std::string id_;
    kv::lua::registry_ref_t ctx_;
    std::shared_ptr<kv::util::logger_t> saved_logger_;
    completion_handler_t handler_;
    check_handler_t on_check_;
    std::optional<result_t> result_;
};

// The session's outcome where the hook gave no verdict; a verdict is its
// verdict_t.
enum no_verdict_t { HOOK_FAILED = -1, NO_VERDICT = -2 };

// The thread's body, given the hook and ctx (a table): calls the hook under
// a protected call and returns val (what the hook returned or raised), the
// outcome it decided from it (an integer: a verdict_t or a no_verdict_t),
// exe_path and user. When the outcome is CHECK or no verdict it logs so,
// tells its driver, and reads exe_path and user, those stored in ctx or else
// through the "__index" function ctx's metatable had when the body started
// (which may wait); otherwise it returns only what the hook had cached in
// ctx. Scripts can reach it through the
// debug library: only the body the daemon started at the bottom of a
// driver's thread tells a driver anything.
int call_get_artifacts(lua_State* L);

} // namespace fw::lua::intercept
