/*
 * Runs echo jobs on a fixed pool of threads, each with a task slot of its own. run() splits one
 * job into shares, puts them in the slots under mutex_ and wakes the threads with wake_. It then
 * waits on done_ until pending_ falls to zero and merges the share results. Tasks run outside the
 * lock, and the destructor sets stopping_ and joins every thread.
 */
#include "bench/load/workers.hpp"

#include <algorithm>
#include <exception>

namespace bench {

// At least one thread even for a count below 1; tasks_ is sized before any thread starts, since
// serve() indexes it.
workers_t::workers_t(int count) : tasks_(static_cast<std::size_t>(std::max(count, 1)))
{
    for (std::size_t i = 0; i < tasks_.size(); ++i)
        threads_.emplace_back([this, i] { serve(i); });
}

workers_t::~workers_t()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a thread cannot check the predicate, miss the flag and then sleep
        // through the notify.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void workers_t::serve(std::size_t index)
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || tasks_[index]; });
            // Stopping wins over a task still waiting in the slot.
            if (stopping_)
                return;
            task = std::move(tasks_[index]);
            // A moved-from std::function is left in an unspecified state, so the slot is emptied
            // explicitly and the predicate cannot see it again.
            tasks_[index] = nullptr;
        }
        task();
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        done_.notify_all();
    }
}

echo_result_t workers_t::run(const echo_job_t& job)
{
    // One share per connection in flight, at most one per thread: in_flight 5 on 4 threads makes 4
    // shares.
    const auto shares = static_cast<std::size_t>(std::clamp<int>(job.in_flight, 1, static_cast<int>(tasks_.size())));
    std::vector<echo_result_t> results(shares);
    std::vector<std::exception_ptr> errors(shares);
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < shares; ++i) {
            echo_job_t part = job;
            const auto n = static_cast<std::size_t>(job.in_flight);
            // The remainder goes to the first shares: 5 over 4 gives 2, 1, 1, 1.
            part.in_flight = static_cast<int>(n / shares + (i < n % shares ? 1 : 0));
            // max_count is split the same way (10 over 4 gives 3, 3, 2, 2); -1 stays -1 in every
            // share.
            if (job.max_count >= 0)
                part.max_count = job.max_count / static_cast<long>(shares)
                                 + (static_cast<long>(i) < job.max_count % static_cast<long>(shares) ? 1 : 0);
            // results and errors are taken by reference; they stay alive because run() does not
            // return before pending_ reaches zero.
            tasks_[i] = [part, &results, &errors, i] {
                try {
                    results[i] = run_echo(part);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            };
        }
        pending_ = shares;
    }
    wake_.notify_all();
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
    }
    // Rethrown only after every share finished, so no task still refers to results or errors.
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
    echo_result_t all;
    for (auto& r : results) {
        all.done += r.done;
        all.done_total += r.done_total;
        all.failed += r.failed;
        // The merged duration is that of the slowest share.
        all.seconds = std::max(all.seconds, r.seconds);
        all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
        all.connect_us.insert(all.connect_us.end(), r.connect_us.begin(), r.connect_us.end());
        all.kept.insert(all.kept.end(), r.kept.begin(), r.kept.end());
        // The first error comes from the lowest-numbered share that has one.
        if (all.first_error.empty())
            all.first_error = r.first_error;
    }
    return all;
}

} // namespace bench
