#include "lua/coroutines/coroutine.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lua/binding/native_errors.hpp"
#include "lua/binding/registry_keys.hpp"
#include "lua/containment/instruction_budget.hpp"
#include "lua/containment/memory_limit.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/coroutines/spare_threads.hpp"
#include "lua/coroutines/thread_marks.hpp"

namespace kv::lua {

namespace {

// The thread whose run is innermost, handed to lua_resume as the calling
// state so that nested resumptions count against Lua's C-stack limit.
thread_local lua_State* running_thread = nullptr;

// The program coroutine whose thread runs now, or null: kept on the native
// side, where no script reads or writes it.
thread_local coroutine_t* current_coroutine = nullptr;

// The coroutines that nested runs will make current again when they end.
// Each of them is inside its own resume, whose hold puts off its delete: none
// is destroyed while it is named here.
thread_local std::vector<coroutine_t*> outer_coroutines;

// Resumptions going on (on this thread), nested ones included.
thread_local int resume_depth = 0;

// When the outermost resumption ends, no script code runs: what values freed
// without their finalizer held is released there. The release may destroy
// the coroutine just resumed, so it comes last.
class outermost_release_t {
public:
    explicit outermost_release_t(lua_State* main) : main_(main) { ++resume_depth; }
    ~outermost_release_t()
    {
        if (--resume_depth == 0 && !in_budgeted_run())
            release_orphans(main_);
    }
    outermost_release_t(const outermost_release_t&) = delete;
    outermost_release_t& operator=(const outermost_release_t&) = delete;

private:
    lua_State* main_;
};

// Puts the outer coroutine's registry entries back when a run ends, also
// when it ends by an exception. What the run keeps (the outer environment,
// and the thread, which must outlive its run even when its owner is
// collected meanwhile) stays on the main thread's stack, not in new registry
// entries: a run nested in another (a future started by a hook) may start
// with the state's memory full, where an allocation would fail outside
// every protected call.
class run_scope_t {
public:
    run_scope_t(lua_State* main, lua_State* thread, const registry_ref_t& thread_ref)
        : main_(main), previous_thread_(running_thread)
    {
        lua_checkstack(main_, 4);
        base_ = lua_gettop(main_);
        outer_coroutines.push_back(current_coroutine);
        get_registry(main_, registry_key::coroutine_environment);
        thread_ref.push(main_);
        running_thread = thread;
    }

    ~run_scope_t()
    {
        running_thread = previous_thread_;
        lua_pushvalue(main_, base_ + 1);
        set_registry(main_, registry_key::coroutine_environment);
        current_coroutine = outer_coroutines.back();
        outer_coroutines.pop_back();
        lua_settop(main_, base_);
    }

    run_scope_t(const run_scope_t&) = delete;
    run_scope_t& operator=(const run_scope_t&) = delete;

    lua_State* previous_thread() const noexcept { return previous_thread_; }

private:
    lua_State* main_;
    lua_State* previous_thread_;
    int base_ = 0;
};

// Waits alive now (on this thread).
thread_local std::size_t live_waits = 0;
thread_local std::uint64_t last_wait_id = 0;

// Resumptions by completions, in the order the answers came. A completion
// that comes while one of them runs (a future that ends wakes its waiters)
// only queues its own: the outermost one runs them all, one after the other.
struct queued_resumption_t {
    coroutine_t::alive_probe_t alive;
    coroutine_t* co;
    std::uint64_t id;
};
thread_local std::deque<queued_resumption_t> queued_resumptions;
thread_local bool resuming_queue = false;

class queue_scope_t {
public:
    queue_scope_t() noexcept { resuming_queue = true; }
    ~queue_scope_t() { resuming_queue = false; }
    queue_scope_t(const queue_scope_t&) = delete;
    queue_scope_t& operator=(const queue_scope_t&) = delete;
};

// Where the tag table keeps the texts of a yield without the tag.
constexpr int invalid_tag_text = 1;
constexpr int tag_not_found_text = 2;

constexpr const char* swallowed_wait_text =
    "Cannot wait in a coroutine run by coroutine.resume or coroutine.wrap, which would keep the wait from the "
    "daemon (use coroutine.make)";

// The event loop of L's state, null in a state without one.
boost::asio::io_context* event_loop(lua_State* L)
{
    return host_pointer<boost::asio::io_context>(L, morva::registry_key::io_service);
}

void post_to_event_loop(lua_State* main, std::function<void()> mark)
{
    if (lua_checkstack(main, 1))
        if (boost::asio::io_context* io = event_loop(main))
            boost::asio::post(*io, std::move(mark));
}

} // namespace

class coroutine_t::hold_t {
public:
    explicit hold_t(coroutine_t* co) noexcept : co_(co) { ++co_->holds_; }
    ~hold_t()
    {
        if (--co_->holds_ == 0 && co_->delete_when_let_go_)
            delete co_;
    }
    hold_t(const hold_t&) = delete;
    hold_t& operator=(const hold_t&) = delete;

private:
    coroutine_t* co_;
};

void coroutine_t::deleter_t::operator()(coroutine_t* co) const noexcept
{
    if (co == nullptr)
        return;
    if (co->holds_ > 0)
        co->delete_when_let_go_ = true;
    else
        delete co;
}

struct coroutine_t::wait_t {
    enum class state_t {
        started,  // the binding starts its work
        yielded,  // the threads are suspended (held once the yield reaches the coroutine)
        answered, // the answer waits for the continuation
    };

    wait_t() noexcept { ++live_waits; }
    ~wait_t() { --live_waits; }
    wait_t(const wait_t&) = delete;
    wait_t& operator=(const wait_t&) = delete;

    std::uint64_t id = ++last_wait_id;
    state_t state = state_t::started;
    lua_State* thread = nullptr; // the waiting thread
    int base = 0;                // its stack's top before the yield
    // The threads between the waiting one (included) and the coroutine's
    // own, which the wait keeps alive: their yields pass outward.
    std::vector<lua_State*> between;
    std::vector<registry_ref_t> anchors;
    answer_t answer;
};

void push_coroutine_tag(lua_State* L)
{
    lua_createtable(L, 2, 0);
    lua_pushliteral(L, "Invalid coroutine tag");
    lua_rawseti(L, -2, invalid_tag_text);
    lua_pushliteral(L, "Coroutine tag not found");
    lua_rawseti(L, -2, tag_not_found_text);
}

coroutine_t::coroutine_t(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    thread_ref_ = take_spare_thread(L);
    if (thread_ref_.state() != nullptr) {
        thread_ = lua_tothread(L, -1);
        clear_mark(thread_);
    } else {
        thread_ = lua_newthread(L);
        lua_pushvalue(L, -1);
        thread_ref_ = registry_ref_t(L);
    }
    lua_pushvalue(L, index);
    lua_xmove(L, thread_, 1);
    lua_pop(L, 1);
    lua_remove(L, index);
    get_registry(L, registry_key::coroutine_environment);
    environment_ref_ = registry_ref_t(L);
    // Started by a run: one more coroutine of that run's hook, whose runs
    // the clock bounds together between two turns of the event loop.
    if (in_clocked_run() && event_loop(L) != nullptr)
        hold_account_ = current_hold_account();
    set_turn_poster(post_to_event_loop);
}

coroutine_t::~coroutine_t()
{
    *destroyed_ = true;
    if (cancel_wait_)
        cancel_wait_();
    drop_wait();
    // Never running: a delete asked for during a run waits for its end. A
    // script that kept the thread may not run it on.
    mark_ended(thread_);
    if (state_ == state_t::ended)
        keep_thread();
}

void coroutine_t::resume(int nargs)
{
    if (state_ != state_t::created && state_ != state_t::suspended)
        return;
    // Only a completion resumes; one whose wait is not answered ends that wait.
    if (wait_ && wait_->state != wait_t::state_t::answered)
        drop_wait();
    lua_State* const thread = thread_;
    lua_State* const main = main_state(thread);
    const outermost_release_t release(main);
    // Whatever the run and the work after it do may let go of this
    // coroutine's owner (drop the last reference to a future, end a
    // session's owner): the delete waits until resume returns. Let go before
    // the release above, which may delete it at once.
    const hold_t hold(this);
    // The native work around the run (its registry entries, the tag, the
    // stop's and failure's clean-up, what on_finished reads) is served past
    // the memory limit: a collector step it takes may run a finalizer, whose
    // call in a run nested in another with the memory full would fail
    // outside every protected call. The run itself stays bounded.
    const bookkeeping_scope_t native;
    int status;
    bool stopped = false;
    {
        run_scope_t scope(main, thread, thread_ref_);
        current_coroutine = this;
        environment_ref_.push(main);
        set_registry(main, registry_key::coroutine_environment);
        state_ = state_t::running;
        on_coroutine_resume();
        enclosed_ = in_budgeted_run();
        const budget_scope_t budget(thread, hold_account_);
        {
            resume_link_t link{resume_link_t::kind_t::program};
            link.co = this;
            const running_mark_t mark(thread, link);
            status = lua_resume(thread, scope.previous_thread(), nargs);
        }
        stopped = status == LUA_YIELD && settle_stop_yield(thread, scope.previous_thread());
        // The futures this run started share its hook's account from now on.
        if (!hold_account_)
            hold_account_ = budget.account();
    }

    if (stopped) {
        // Left where the stop met it: its frames are never run again.
        end_run();
        shed_frames(run_end_t::stopped);
        on_failed();
        return;
    }
    if (status == LUA_YIELD) {
        // The texts are kept in the tag table: pushing them allocates
        // nothing, which a run nested in another could not afford here.
        lua_checkstack(thread, 2);
        if (lua_gettop(thread) >= 1) {
            get_registry(thread, registry_key::coroutine_tag);
            // The tag suspends only the yield of a wait: a script reads the
            // tag in the registry, and its own yield of it is a yield like
            // any other, not a wait that no completion would ever answer.
            if (lua_rawequal(thread, -1, -2) && wait_ && wait_->state == wait_t::state_t::yielded) {
                lua_pop(thread, 2);
                state_ = state_t::suspended;
                hold_for_wait(thread);
                hold_threads();
                on_suspended();
                return;
            }
            lua_rawgeti(thread, -1, invalid_tag_text);
            lua_remove(thread, -2);
        } else {
            get_registry(thread, registry_key::coroutine_tag);
            lua_rawgeti(thread, -1, tag_not_found_text);
            lua_remove(thread, -2);
        }
        end_run();
        shed_frames(run_end_t::failed);
        on_failed();
        return;
    }
    end_run();
    if (status == LUA_OK) {
        on_finished();
        return;
    }
    shed_frames(run_end_t::failed);
    on_failed();
}

void coroutine_t::end_run()
{
    state_ = state_t::ended;
    mark_ended(thread_);
    end_earlier_waits();
}

// A run that failed leaves its frames on the thread, and what they hold can
// hold this coroutine's owner (a future that a frame of its own thread
// keeps): with the thread referenced from the registry, neither would ever
// be collected. Only the error on top is read later: it moves to a fresh
// thread, which takes the old one's registry slot: it is made past the
// memory limit, as the old one is larger. Only where even that fails does
// the old thread stay as it is. A stopped run's thread is suspended where
// the stop met it, with nothing of its own on top: the fresh one gets the
// run's error.
void coroutine_t::shed_frames(run_end_t end) noexcept
{
    const bool stopped = end == run_end_t::stopped;
    lua_State* const main = main_state(thread_);
    const bookkeeping_scope_t bookkeeping;
    if ((!stopped && lua_gettop(thread_) < 1) || !lua_checkstack(main, 3)) {
        if (stopped && lua_checkstack(thread_, 1))
            lua_pushnil(thread_);
        return;
    }
    lua_pushcfunction(main, [](lua_State* L) {
        lua_State* T = lua_newthread(L);
        if (lua_toboolean(L, 1))
            push_stop_error(T);
        return 1;
    });
    lua_pushboolean(main, stopped);
    if (lua_pcall(main, 1, 1, 0) != LUA_OK) {
        lua_pop(main, 1);
        if (stopped && lua_checkstack(thread_, 1))
            lua_pushnil(thread_);
        return;
    }
    lua_State* const fresh = lua_tothread(main, -1);
    if (!stopped)
        lua_xmove(thread_, fresh, 1);
    // An existing slot: the store allocates nothing.
    lua_rawseti(main, LUA_REGISTRYINDEX, thread_ref_.ref());
    thread_ = fresh;
}

bool coroutine_t::keep_thread() noexcept
{
    return !thread_held_ && idle_thread(thread_) && keep_spare_thread(thread_ref_);
}

void coroutine_t::note_thread_held(lua_State* L)
{
    coroutine_t* co = current_coroutine;
    if (co != nullptr && co->thread_ == L)
        co->thread_held_ = true;
}

coroutine_t::alive_probe_t coroutine_t::alive_probe() const
{
    return alive_probe_t(destroyed_);
}

void coroutine_t::set_wait_canceller(std::function<void()> cancel)
{
    // An answer that came inside the binding's own call left nothing to forget.
    if (wait_ && wait_->state == wait_t::state_t::answered)
        return;
    cancel_wait_ = std::move(cancel);
}

void coroutine_t::end_earlier_waits()
{
    disarm();
    drop_wait();
    if (auto cancel = std::exchange(cancel_wait_, nullptr))
        cancel();
}

coroutine_t::wait_ticket_t coroutine_t::begin_wait(lua_State* L)
{
    coroutine_t* co = current_coroutine;
    if (co == nullptr)
        luaL_error(L, "No coroutine is running");
    // Where the yield goes: from the waiting thread through coroutine.make's
    // layers to the coroutine's own thread. A script's resume on the way
    // would take the yield for its own and let the thread go while the
    // work goes on.
    std::vector<lua_State*> between;
    for (lua_State* T = L;;) {
        if (!lua_isyieldable(T))
            luaL_error(L, "attempt to yield across a C-call boundary");
        const resume_link_t* link = running_link(T);
        if (link == nullptr || (link->kind == resume_link_t::kind_t::program && link->co != co))
            luaL_error(L, swallowed_wait_text);
        if (link->kind == resume_link_t::kind_t::program)
            break;
        guarded(L, [&] {
            between.push_back(T);
            return 0;
        });
        T = link->resumer;
    }
    co->end_earlier_waits();
    auto wait = guarded(L, [&] {
        auto made = std::make_unique<wait_t>();
        made->anchors.reserve(between.size());
        return made;
    });
    for (lua_State* T : between) {
        if (!lua_checkstack(T, 1))
            luaL_error(L, "stack overflow");
        lua_pushthread(T);
        lua_xmove(T, L, 1);
        wait->anchors.emplace_back(L);
    }
    wait->between = std::move(between);
    wait->thread = L;
    co->wait_ = std::move(wait);
    return wait_ticket_t{co, co->wait_->id, !co->enclosed_};
}

void coroutine_t::anchor_for_wait(lua_State* L, const wait_ticket_t& ticket)
{
    wait_t* wait = ticket.co->wait_.get();
    if (wait == nullptr || wait->id != ticket.id)
        luaL_error(L, "Wait ended before it started");
    registry_ref_t anchor(L);
    guarded(L, [&] {
        wait->anchors.push_back(std::move(anchor));
        return 0;
    });
}

int coroutine_t::yield_wait(lua_State* L, const wait_ticket_t& ticket, lua_KFunction k)
{
    wait_t* wait = ticket.co->wait_.get();
    if (wait == nullptr || wait->id != ticket.id)
        return luaL_error(L, "Wait ended before it started");
    wait->base = lua_gettop(L);
    const auto context = static_cast<lua_KContext>(ticket.id);
    if (wait->state == wait_t::state_t::answered) {
        if (ticket.answer_inside)
            renew_budget(ticket.co->thread_);
        return k(L, LUA_YIELD, context);
    }
    wait->state = wait_t::state_t::yielded;
    get_registry(L, registry_key::coroutine_tag);
    return lua_yieldk(L, 1, context, k);
}

void coroutine_t::take_answer(lua_State* L, lua_KContext id)
{
    coroutine_t* co = current_coroutine;
    wait_t* wait = co != nullptr ? co->wait_.get() : nullptr;
    if (wait == nullptr || wait->id != static_cast<std::uint64_t>(id) || wait->thread != L ||
        wait->state != wait_t::state_t::answered)
        luaL_error(L, "Wait continued without its answer");
    answer_t answer = std::move(wait->answer);
    const int base = wait->base;
    co->drop_wait();
    lua_settop(L, base);
    if (answer)
        guarded(L, [&] {
            answer(L);
            return 0;
        });
}

coroutine_t* coroutine_t::running() noexcept
{
    return current_coroutine;
}

std::size_t coroutine_t::pending_waits() noexcept
{
    return live_waits;
}

void coroutine_t::answer_wait(std::uint64_t id, answer_t answer)
{
    if (!wait_ || wait_->id != id || wait_->state == wait_t::state_t::answered)
        return;
    wait_->answer = std::move(answer);
    const bool yielded = wait_->state == wait_t::state_t::yielded;
    wait_->state = wait_t::state_t::answered;
    // What the wait had kept elsewhere went with its answer.
    cancel_wait_ = nullptr;
    if (yielded)
        continue_wait(id);
}

void coroutine_t::continue_wait(std::uint64_t id)
{
    queued_resumptions.push_back({alive_probe(), this, id});
    if (resuming_queue)
        return;
    const queue_scope_t scope;
    while (!queued_resumptions.empty()) {
        queued_resumption_t next = std::move(queued_resumptions.front());
        queued_resumptions.pop_front();
        if (!next.alive())
            continue;
        coroutine_t* co = next.co;
        if (!co->wait_ || co->wait_->id != next.id || co->wait_->state != wait_t::state_t::answered)
            continue;
        co->release_threads();
        co->resume(0);
        // The continuation did not take the answer (a layer between failed):
        // the wait is over all the same.
        if (next.alive() && co->wait_ && co->wait_->id == next.id)
            co->drop_wait();
    }
}

void coroutine_t::drop_wait() noexcept
{
    if (!wait_)
        return;
    if (wait_->state == wait_t::state_t::yielded) {
        for (lua_State* T : wait_->between)
            mark_ended(T);
    }
    wait_.reset();
}

void coroutine_t::hold_threads() noexcept
{
    if (wait_ && wait_->state == wait_t::state_t::yielded)
        for (lua_State* T : wait_->between)
            hold_for_wait(T);
}

void coroutine_t::release_threads() noexcept
{
    if (wait_)
        for (lua_State* T : wait_->between)
            release_hold(T);
}

} // namespace kv::lua
