#pragma once
// Futures of morva.async: fn(...) runs at once in a program coroutine of its
// own; wait() returns its values or raises its error, suspending the caller
// while fn has not ended. Each future keeps the log prefix of its starter.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <lua.hpp>

#include "common/log_hook.hpp"
#include "lua/coroutines/coroutine.hpp"

namespace kv::lua::morva {

class future_t : public kv::lua::coroutine_t {
public:
    bool is_done() const noexcept { return state_ != running; }
    // Finished: pushes copies of the results and returns their count.
    // Failed: pushes a copy of the error and returns failed_results.
    // Returns too_many_results, pushing nothing, when that would leave L
    // fewer than `spare` free slots.
    int push_results(lua_State* L, int spare);
    static constexpr int failed_results = -1;
    static constexpr int too_many_results = -2;
    // The wait of ticket waits for this future's end: its entry here goes
    // when the future ends, answering it, or as soon as that wait ends first
    // (its coroutine released, ended or waiting for something else).
    void add_waiter(const kv::lua::coroutine_t::wait_ticket_t& ticket);

    // Waiter entries kept by every future now (on this thread).
    static std::size_t waiter_entries() noexcept;

protected:
    friend class kv::lua::coroutine_t;
    // The function sits below the nargs arguments on top of L; runs it.
    future_t(lua_State* L, int nargs);
    ~future_t() override;

private:
    enum { running = 0, finished = 1, failed = 2 };

    void on_finished() override;
    void on_failed() override;
    void on_suspended() override;
    void on_coroutine_resume() override;

    void install_log_handler();
    void restore_log_handler();
    void end(int state);

    int state_ = running;
    kv::util::logger_t own_handler_;
    // Present only while the future's own thread runs.
    std::optional<kv::util::logger_t> saved_handler_;
    // One per wait that this future's end will answer, in the order the
    // waits started.
    class waiter_t {
    public:
        explicit waiter_t(std::function<void()> wake) noexcept;
        ~waiter_t();
        waiter_t(const waiter_t&) = delete;
        waiter_t& operator=(const waiter_t&) = delete;
        void operator()() const { wake_(); }

    private:
        std::function<void()> wake_;
    };
    std::map<std::uint64_t, waiter_t> waiters_;
    std::uint64_t last_waiter_ = 0;
};

// Script functions.
int async(lua_State* L);
int wait(lua_State* L);
int sleep(lua_State* L);

// Metatables of the future and of sleep's timer (registry entries of morva::init_registry).
void push_future_metatable(lua_State* L);
void push_steady_timer_metatable(lua_State* L);

} // namespace kv::lua::morva
