/*
 * Keeps one process-wide logging hook: a handler and a level shared by all threads, plus a prefix
 * for each thread. log prepends the calling thread's prefix and calls the handler under the mutex.
 * set_logger swaps handlers under that same mutex, so a handler is never replaced in the middle of
 * a call.
 */
#include "common/log_hook.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace kv::util {

namespace {

struct hook_t {
    std::mutex mutex;
    // Read without the mutex: every log_enabled asks for it.
    std::atomic<int> level{0};
    logger_t logger = [](log_level_t, std::string const&) {};
};

hook_t& hook_state()
{
    static hook_t hook;
    return hook;
}

// Thread-local: set_log_prefix changes only the calling thread's lines.
thread_local std::string prefix;

} // namespace

void log(log_level_t level, std::string const& text)
{
    auto& hook = hook_state();
    std::lock_guard<std::mutex> lock(hook.mutex);
    std::string line = prefix + text;
    // The handler runs with the mutex held, so it must not call log or set_logger itself.
    hook.logger(level, line); // an empty handler throws std::bad_function_call
}

int log_level()
{
    return hook_state().level.load(std::memory_order_relaxed);
}

int set_log_level(int level)
{
    return hook_state().level.exchange(level, std::memory_order_relaxed);
}

logger_t set_logger(logger_t logger)
{
    auto& hook = hook_state();
    std::lock_guard<std::mutex> lock(hook.mutex);
    // The old handler is returned so that a caller can put it back later.
    logger_t previous = std::move(hook.logger);
    hook.logger = std::move(logger);
    return previous;
}

logger_t get_logger()
{
    auto& hook = hook_state();
    std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.logger;
}

void set_log_prefix(std::string const& prefix_)
{
    prefix = prefix_;
}

} // namespace kv::util
