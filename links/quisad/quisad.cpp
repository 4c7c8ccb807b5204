/*
 * Turns script lookups and checks into jobs keyed by serial in `jobs_`, each with a deadline entry
 * queued in `deadlines_`. A job is sent at once when a link exists; otherwise one link is
 * requested from the provider, and `on_link` sends every stored job. Answers from the link arrive
 * through the `ipc_t` delegate methods and reach `answer`, which removes the job before calling
 * its callback. A link failure fails every job through `fail_all`. The deadline timer fails
 * overdue jobs with `timed_out`, and the idle timer closes a link that has no jobs left.
 */
#include "links/quisad/quisad.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "error.pb.h"
#include "links/stream_socket.hpp"
#include "quisad_client_ipc.pb.h"

namespace fw::quisad {

namespace {

// Type names as scripts give them, compared in lower case (classic locale).
std::optional<qd::LookupType> lookup_type(std::string name)
{
    // Keys are all lower case and the loop below lowers the input, so "LDAP" and "Ldap" both give
    // `LOOKUP_LDAP`, while "ldap2" gives nullopt.
    static const std::unordered_map<std::string, qd::LookupType> table{
        {"ldap", qd::LOOKUP_LDAP},       {"ad", qd::LOOKUP_AD},
        {"pq", qd::LOOKUP_PQ},           {"sqlite", qd::LOOKUP_SQLITE},
        {"mysql", qd::LOOKUP_MYSQL},     {"redis", qd::LOOKUP_REDIS},
        {"allmatch", qd::LOOKUP_ALLMATCH}, {"regex", qd::LOOKUP_REGEX},
        {"cidr", qd::LOOKUP_CIDR},       {"mask", qd::LOOKUP_MASK},
    };
    // Only ASCII A to Z are changed; any other byte stays as it is and cannot match a key.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto found = table.find(name);
    if (found == table.end())
        return std::nullopt;
    return found->second;
}

// Returns a copy of the value, or nullopt when the key is absent; `send` reads only "user" and
// "domain" this way, so no other key reaches the link.
std::optional<std::string> parameter(const quisad_t::parameters_t& parameters, const char* key)
{
    const auto found = parameters.find(key);
    if (found == parameters.end())
        return std::nullopt;
    return found->second;
}

// The empty result of each job kind, given with every failure.
std::vector<std::string> empty_result(const quisad_t::lookup_job_t&) { return {}; }
// `std::visit` in `fail_all` and `on_deadline_timer` picks the overload that matches the job's
// kind.
bool empty_result(const quisad_t::check_job_t&) { return false; }

} // namespace

quisad_t::quisad_t(boost::asio::io_context& io, link_provider_t& provider,
                   std::chrono::steady_clock::duration idle_period,
                   std::chrono::steady_clock::duration answer_deadline)
    : io_(io), idle_timer_(io), idle_period_(idle_period), provider_(provider),
      answer_deadline_(answer_deadline), deadline_timer_(io)
{
}

// Jobs are cleared before the link is closed, so their callbacks are dropped without a call.
quisad_t::~quisad_t()
{
    jobs_.clear();
    link_.reset();
}

std::optional<std::uint32_t> quisad_t::lookup(std::string type, const std::string& tag, parameters_t parameters,
                                              lookup_callback_t callback)
{
    const auto resolved = lookup_type(std::move(type));
    if (!resolved) {
        // The failure is posted rather than called here, so the callback never runs inside
        // `lookup`; no serial is used and no deadline is queued.
        boost::asio::post(io_, wrap([callback = std::move(callback)] {
            callback(std::make_exception_ptr(std::runtime_error("Unexpected lookup type")), {});
        }));
        return std::nullopt;
    }
    return submit(lookup_job_t{*resolved, tag, std::move(parameters), std::move(callback)});
}

std::optional<std::uint32_t> quisad_t::check(std::string type, const std::string& tag, const std::string& value,
                                             parameters_t parameters, check_callback_t callback)
{
    const auto resolved = lookup_type(std::move(type));
    if (!resolved) {
        boost::asio::post(io_, wrap([callback = std::move(callback)] {
            callback(std::make_exception_ptr(std::runtime_error("Unexpected lookup type")), false);
        }));
        return std::nullopt;
    }
    return submit(check_job_t{*resolved, tag, value, std::move(parameters), std::move(callback)});
}

void quisad_t::forget(std::uint32_t serial) noexcept
{
    // Its deadline's entry stays, skipped when due as an answered job's is.
    jobs_.erase(serial);
}

std::uint32_t quisad_t::submit(job_t job)
{
    // The serial is taken before anything is stored, so an overflow throw leaves `jobs_` and
    // `deadlines_` unchanged.
    const std::uint32_t serial = next_serial();
    const auto& stored = jobs_.emplace(serial, std::move(job)).first->second;
    // The deadline counts from submission, so waiting for the link to be set up uses up part of
    // it.
    deadlines_.emplace_back(std::chrono::steady_clock::now() + answer_deadline_, serial);
    if (!deadline_armed_)
        arm_deadline_timer();
    // Without a link the job stays only in the map; `on_link` sends it together with every other
    // stored job.
    if (link_)
        send(serial, stored);
    else
        request_link();
    return serial;
}

std::uint32_t quisad_t::next_serial()
{
    // The size check guarantees at least one free serial, so the search loop below ends.
    if (jobs_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    // Skips serials still in use only after the counter wrapped around.
    while (jobs_.count(serial_))
        ++serial_;
    // Returns a free serial and moves past it; for example, with `serial_` 5 still in use and 6
    // free, it returns 6 and leaves `serial_` at 7.
    return serial_++;
}

void quisad_t::send(std::uint32_t serial, const job_t& job)
{
    if (const auto* l = std::get_if<lookup_job_t>(&job)) {
        link_->send_lookup_request(serial, l->type, l->tag, parameter(l->parameters, "user"),
                                   parameter(l->parameters, "domain"));
    } else {
        const auto& c = std::get<check_job_t>(job);
        link_->send_check_request(serial, c.type, c.tag, c.value, parameter(c.parameters, "user"),
                                  parameter(c.parameters, "domain"));
    }
}

void quisad_t::request_link()
{
    // Only one `get_link` request is outstanding at a time; jobs submitted in the meantime wait in
    // the map.
    if (link_requested_)
        return;
    link_requested_ = true;
    provider_.get_link(wrap([this](std::exception_ptr error,
                                   std::unique_ptr<util::stream_socket_t> stream) {
        on_link(error, std::move(stream));
    }));
}

void quisad_t::on_link(std::exception_ptr error, std::unique_ptr<util::stream_socket_t> stream)
{
    // Cleared before the failure is handled, so a callback in `fail_all` that submits a new job
    // can request a new link.
    link_requested_ = false;
    if (error) {
        fail_all(error);
        return;
    }
    // `std::map` gives ascending serial order, so pending jobs are sent oldest first until the
    // counter wraps.
    link_ = std::make_unique<ipc_t>(std::move(stream), this);
    arm_idle_timer();
    for (const auto& [serial, job] : jobs_)
        send(serial, job);
}

template <typename Job, typename Result>
void quisad_t::answer(std::uint32_t serial, const char* tag, std::exception_ptr error,
                      Result result)
{
    const auto found = jobs_.find(serial);
    // The job was forgotten, timed out or failed already, so the answer is discarded.
    if (found == jobs_.end())
        return;
    // A known serial answered with the other kind's response breaks the protocol and fails every
    // job, not just this one.
    if (!std::holds_alternative<Job>(found->second)) {
        fail_all(std::make_exception_ptr(cf_proto_exception_t(
            kv::EC_PROTOCOL_VIOLATION, std::string("Wrong response from Quisad: unexpected ") + tag)));
        return;
    }
    // The job is moved out and erased before its callback runs, so the callback may submit or
    // forget jobs.
    Job job = std::get<Job>(std::move(found->second));
    jobs_.erase(found);
    job.callback(error, std::move(result));
}

void quisad_t::on_lookup_response(std::uint32_t serial, std::vector<std::string> data)
{
    answer<lookup_job_t>(serial, "LOOKUP_RESPONSE", nullptr, std::move(data));
}

void quisad_t::on_lookup_error(std::uint32_t serial, const kv::Error& error)
{
    answer<lookup_job_t>(serial, "LOOKUP_RESPONSE", exception_ptr_from_error(error),
                         std::vector<std::string>{});
}

void quisad_t::on_check_response(std::uint32_t serial, bool result)
{
    answer<check_job_t>(serial, "CHECK_RESPONSE", nullptr, result);
}

void quisad_t::on_check_error(std::uint32_t serial, const kv::Error& error)
{
    answer<check_job_t>(serial, "CHECK_RESPONSE", exception_ptr_from_error(error), false);
}

void quisad_t::on_error(std::exception_ptr error)
{
    fail_all(error);
}

void quisad_t::fail_all(std::exception_ptr error)
{
    // The link goes first, so a job submitted from a callback finds no link and requests a new
    // one.
    link_.reset();
    // Emptied first, so a callback that submits a new job starts from a clean map.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& [serial, job] : jobs)
        std::visit([&](auto& j) { j.callback(error, empty_result(j)); }, job);
}

void quisad_t::arm_idle_timer()
{
    // Disarming first keeps the cancelled wait's `operation_aborted` from reaching
    // `on_idle_timer`, which throws on any error code.
    timer_guard_.disarm();
    idle_timer_.cancel();
    idle_timer_.expires_after(idle_period_);
    idle_timer_.async_wait(
        timer_guard_.wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

void quisad_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "Quisad: idle timer");
    // With an idle period of 180 s: if it expires while jobs are pending, the link stays and the
    // wait starts over; if it expires with none, the link closes.
    if (!jobs_.empty()) {
        arm_idle_timer();
        return;
    }
    // The wait is not re-armed here; the next `on_link` arms it again.
    link_.reset();
}

void quisad_t::arm_deadline_timer()
{
    deadline_armed_ = true;
    // The timer waits only for the front entry; the entries behind it have later or equal
    // deadlines.
    deadline_timer_.expires_at(deadlines_.front().first);
    deadline_timer_.async_wait(wrap([this](const boost::system::error_code& ec) { on_deadline_timer(ec); }));
}

void quisad_t::on_deadline_timer(const boost::system::error_code& ec)
{
    deadline_armed_ = false;
    if (ec)
        throw boost::system::system_error(ec, "Quisad: answer deadline timer");
    const auto now = std::chrono::steady_clock::now();
    // Used only in the message; a deadline of 5 s reads "no answer within 5000 ms".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer_deadline_).count();
    const auto timed_out = std::make_exception_ptr(boost::system::system_error(
        boost::asio::error::timed_out, "Quisad: no answer within " + std::to_string(ms) + " ms"));
    // Handles every entry due by now in one pass; entries whose job already ended are popped and
    // skipped.
    while (!deadlines_.empty() && deadlines_.front().first <= now) {
        const auto found = jobs_.find(deadlines_.front().second);
        deadlines_.pop_front();
        if (found == jobs_.end())
            continue;
        // Out of the map first: the callback may submit new jobs.
        job_t job = std::move(found->second);
        jobs_.erase(found);
        std::visit([&](auto& j) { j.callback(timed_out, empty_result(j)); }, job);
    }
    // A callback above may have submitted a job and armed the timer already, hence the check on
    // `deadline_armed_`.
    if (!deadline_armed_ && !deadlines_.empty())
        arm_deadline_timer();
}

} // namespace fw::quisad
