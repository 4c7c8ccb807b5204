#include "lua/modules/future.hpp"

#include <memory>
#include <new>
#include <utility>

#include "lua/binding/native_errors.hpp"
#include "lua/binding/registry.hpp"
#include "lua/containment/userdata_owners.hpp"

namespace kv::lua::morva {

namespace {

// The future userdata holds the future, which timers, waiters and
// completions point to: it lives on the heap, never inside Lua's memory.
// Lua may free the userdata while the runtime works on the future (a run
// that drops the last reference): the deleter then waits until that work
// returns.
using future_holder_t = kv::lua::coroutine_t::owner_t<future_t>;

future_t& check_future(lua_State* L, int index)
{
    future_holder_t& holder = kv::lua::check_holder<future_holder_t>(L, index, registry_key::future_metatable);
    // Empty only while the future's first run goes on inside async, before
    // the holder gets it: the debug library reaches the userdata there.
    if (!holder)
        luaL_error(L, "Future was collected");
    return *holder;
}

// About what a thread of a waiting coroutine takes of the state: its own
// structure, the stack Lua gives a new thread and a few call frames.
constexpr std::size_t released_thread_bytes = 1024;

// What a future's userdata held once Lua freed it (the allocator hands it
// over; there is no finalizer): the future is never resumed again, and is
// destroyed at the next safe point.
class future_heir_t final : public kv::lua::userdata_owners_t::heir_t {
public:
    void take(void* data) noexcept override
    {
        future_ = std::move(*static_cast<future_holder_t*>(data));
        if (future_)
            future_->disarm();
    }
    std::size_t release(lua_State*) noexcept override
    {
        // The future's thread goes with it (unless it is kept for another
        // coroutine): the collection that freed the userdata marked it, so
        // only the next one frees it.
        const std::size_t let_go = future_ ? released_thread_bytes : 0;
        future_.reset();
        return let_go;
    }

private:
    future_holder_t future_;
};

// What wait returns for push_results' answer n, on a stack that holds the
// results or the error value.
int return_results(lua_State* L, int n)
{
    if (n == future_t::failed_results)
        return lua_error(L);
    if (n == future_t::too_many_results)
        return luaL_error(L, "too many results");
    return n;
}

// The waiter only says that the future ended: the continuation copies the
// results (or the error, the one Lua value every waiter shares) from the
// future that wait's own closure holds, inside the waiting thread.
int wait_continuation(lua_State* L, int, lua_KContext id)
{
    kv::lua::coroutine_t::take_answer(L, id);
    return return_results(L, check_future(L, lua_upvalueindex(1)).push_results(L, 0));
}

} // namespace

future_t::future_t(lua_State* L, int nargs) : coroutine_t(L, -(nargs + 1)), own_handler_(kv::util::get_logger())
{
    if (!lua_checkstack(thread(), nargs + 1))
        luaL_error(L, "too many arguments");
    lua_xmove(L, thread(), nargs);
    resume(nargs);
}

future_t::~future_t()
{
    if (saved_handler_)
        restore_log_handler();
}

int future_t::push_results(lua_State* L, int spare)
{
    lua_State* const T = thread();
    if (state_ == failed) {
        // Through L, which has the room: a future that overflowed its stack
        // leaves T without any.
        if (!lua_checkstack(L, spare + 2))
            return too_many_results;
        lua_xmove(T, L, 1);
        lua_pushvalue(L, -1);
        lua_xmove(L, T, 1);
        return failed_results;
    }
    const int n = lua_gettop(T);
    // Lua's stack has a fixed bound: what does not fit is refused, as Lua
    // refuses it to table.unpack.
    if (!lua_checkstack(L, n + spare) || !lua_checkstack(T, 1))
        return too_many_results;
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(T, i);
        lua_xmove(T, L, 1);
    }
    return n;
}

namespace {
thread_local std::size_t waiters_kept = 0;
} // namespace

future_t::waiter_t::waiter_t(std::function<void()> wake) noexcept : wake_(std::move(wake))
{
    ++waiters_kept;
}

future_t::waiter_t::~waiter_t()
{
    --waiters_kept;
}

std::size_t future_t::waiter_entries() noexcept
{
    return waiters_kept;
}

void future_t::add_waiter(const kv::lua::coroutine_t::wait_ticket_t& ticket)
{
    const std::uint64_t key = ++last_waiter_;
    // Made before the entry, so that nothing can fail once it is in.
    std::function<void()> forget = [this, alive = alive_probe(), key] {
        if (alive())
            waiters_.erase(key);
    };
    waiters_.try_emplace(key, ticket.co->wrap([ticket] { ticket.answer(nullptr); }));
    ticket.co->set_wait_canceller(std::move(forget));
}

void future_t::install_log_handler()
{
    saved_handler_ = kv::util::set_logger(std::move(own_handler_));
}

void future_t::restore_log_handler()
{
    kv::util::logger_t saved = std::move(*saved_handler_);
    saved_handler_.reset();
    own_handler_ = kv::util::set_logger(std::move(saved));
}

void future_t::on_coroutine_resume()
{
    install_log_handler();
}

void future_t::on_suspended()
{
    restore_log_handler();
    lua_settop(thread(), 0);
}

void future_t::on_finished()
{
    restore_log_handler();
    end(finished);
}

void future_t::on_failed()
{
    restore_log_handler();
    end(failed);
}

void future_t::end(int state)
{
    state_ = state;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    // A waiter that drops the last reference to this future does not delete
    // it here: the run that ends it holds it (coroutine_t::deleter_t).
    for (auto& [key, waiter] : waiters)
        waiter();
}

void push_future_metatable(lua_State* L)
{
    kv::lua::push_holder_metatable<future_holder_t>(L, registry_key::future_metatable);
}

int async(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const int nargs = lua_gettop(L) - 1;
    lua_newtable(L);
    auto* holder = &kv::lua::push_holder<future_holder_t, future_heir_t>(L, registry_key::future_metatable);
    lua_rotate(L, 1, 2); // table, userdata, fn, arguments
    guarded(L, [&] {
        *holder = kv::lua::coroutine_t::make<future_t>(L, nargs);
        return 0;
    });
    lua_settop(L, 2);
    lua_pushcclosure(L, wait, 1);
    lua_setfield(L, 1, "wait");
    return 1;
}

int wait(lua_State* L)
{
    future_t& future = check_future(L, lua_upvalueindex(1));
    if (future.is_done())
        return return_results(L, future.push_results(L, 0));
    const auto ticket = kv::lua::coroutine_t::begin_wait(L);
    guarded(L, [&] {
        future.add_waiter(ticket);
        return 0;
    });
    return kv::lua::coroutine_t::yield_wait(L, ticket, wait_continuation);
}

} // namespace kv::lua::morva
