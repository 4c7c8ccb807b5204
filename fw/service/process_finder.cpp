/*
 * Finds, for the client and server endpoints of a TCP connection, the inode of the client's socket
 * and then the process that holds it. Inodes come from one of two getters: the netlink one sends
 * one exact sock_diag request per pair in a single datagram, then runs a filtered dump for local
 * clients still missing; the other reads /proc/net/tcp, for local clients only. find_pid runs on
 * the event loop. It may answer at once, or first try an exact lookup on its own link, then queues
 * the request under mutex_ and moves wakeup_. The worker thread takes batches of up to
 * batch_limit, looks up inodes, searches owners through owners_ and posts each callback to io_.
 * pending_ and quick_posted_ decide when the quick lookup runs, and the ready_ slot with
 * ready_settled_ lets find_pid wait briefly for an owner found at a recent descriptor.
 */
#include "fw/service/process_finder.hpp"

#include "common/errno_error.hpp"
#include "common/error.hpp"
#include "common/file_reader.hpp"
#include "common/log.hpp"
#include "linux/netlink/reply.hpp"
#include "linux/netlink/sock_diag.hpp"
#include "linux/netlink/socket.hpp"
#include "linux/netlink/sync_link.hpp"
#include "linux/proc/proc_readers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

namespace fw::service {

namespace {

// ESTABLISHED and SYN_SENT: the states of a connection its client still owns.
constexpr std::uint32_t connection_states = (1u << 1) | (1u << 2);
constexpr std::uint16_t dump_flags = NLM_F_ROOT | NLM_F_MATCH; // 0x300

using socket_id_t = process_finder_t::socket_id_t;
using endpoint_pair_t = process_finder_t::endpoint_pair_t;

std::unique_ptr<fw::linux::netlink::sync_link_t> open_sock_diag_link()
{
    fw::util::scoped_fd_t fd;
    try {
        fd = fw::linux::netlink::open_netlink_socket(NETLINK_SOCK_DIAG);
    } catch (const boost::system::system_error& e) {
        // Only protocol_not_supported becomes not_supported_t, which sends make_inode_getter to
        // /proc; every other failure to open propagates unchanged.
        if (e.code() == boost::system::errc::protocol_not_supported)
            throw process_finder_t::netlink_inode_getter_t::not_supported_t(
                "Kernel does not support NETLINK_SOCK_DIAG");
        throw;
    }
    return std::make_unique<fw::linux::netlink::sync_link_t>(std::move(fd));
}

// One dump over the link: the sockets of the request's pairs.
std::list<fw::linux::netlink::netlink_reply_t> dump(fw::linux::netlink::sync_link_t& link,
                                                    const fw::linux::sock_diag::request_message_t& request)
{
    // Sent with the dump flags, so receive_all gathers the replies of the whole dump as one list.
    link.send(SOCK_DIAG_BY_FAMILY, request.serialize(), dump_flags);
    return link.receive_all();
}

std::unique_ptr<process_finder_t::inode_getter_t> make_inode_getter()
{
    try {
        // not_supported_t can come from opening the socket or from the probe dump in the
        // constructor; any other exception leaves this function and the service's constructor.
        return std::make_unique<process_finder_t::netlink_inode_getter_t>();
    } catch (const process_finder_t::netlink_inode_getter_t::not_supported_t& e) {
        cf_log_lazy(log_debug, [&] {
            return std::string("Cannot create NETLINK inode getter: ") + e.what() + "; /proc will be parsed instead";
        });
        return std::make_unique<process_finder_t::proc_inode_getter_t>();
    }
}

void log_skipped(const std::exception& e)
{
    // Used where one reply or one quick lookup fails: the failure is logged and the rest of the
    // work goes on.
    cf_log_lazy(log_info, [&] { return std::string("Process finder: ") + e.what(); });
}

// Those of `candidates` whose client address is on this host (the pairs are
// sorted, so equal addresses are neighbours and checked once). A client that
// is not IPv4 stays in, for the request to refuse it as it always did.
std::vector<std::size_t> local_clients(const std::vector<endpoint_pair_t>& pairs,
                                       const std::vector<std::size_t>& candidates,
                                       const process_finder_t::is_local_t& is_local)
{
    std::vector<std::size_t> local;
    std::optional<std::pair<boost::asio::ip::address, bool>> last;
    for (std::size_t i : candidates) {
        const boost::asio::ip::address& address = pairs[i].first.address();
        // Only a change of address calls is_local, e.g. three candidates from one client address
        // cost one call; this relies on candidates being in increasing order over sorted pairs.
        if (!last || last->first != address)
            last.emplace(address, !address.is_v4() || is_local(address.to_v4()));
        if (last->second)
            local.push_back(i);
    }
    return local;
}

std::vector<std::size_t> all_of(const std::vector<endpoint_pair_t>& pairs)
{
    // Indices 0 to n-1, e.g. {0, 1, 2} for three pairs; empty for no pairs.
    std::vector<std::size_t> all(pairs.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    return all;
}

using waiting_t = std::multimap<unsigned, std::function<void(std::exception_ptr, int)>>;

} // namespace

// ---------------------------------------------------------------------------
// Inode getters

process_finder_t::netlink_inode_getter_t::netlink_inode_getter_t() : link_(open_sock_diag_link())
{
    // A kernel without inet_diag for TCP refuses the dump itself.
    try {
        // The probe is a dump filtered to one any:0 pair, made only to see whether the kernel
        // accepts it; its replies are discarded.
        const endpoint_t any(boost::asio::ip::address_v4::any(), 0);
        dump(*link_, fw::linux::sock_diag::request_message_t(AF_INET, {{any, any}}, connection_states));
    } catch (const std::runtime_error&) {
        // Any runtime_error of the probe, a reply error included, counts as no support.
        throw not_supported_t("Kernel does not support SOCK_DIAG_BY_FAMILY");
    }
}

process_finder_t::netlink_inode_getter_t::~netlink_inode_getter_t() = default;

const std::string& process_finder_t::netlink_inode_getter_t::name() const
{
    // A function-local static, so the returned reference stays valid after the call.
    static const std::string name = "netlink socket";
    return name;
}

std::vector<socket_id_t> process_finder_t::netlink_inode_getter_t::get_inodes(const std::vector<endpoint_pair_t>& pairs,
                                                                              const is_local_t& is_local)
{
    // Every entry starts at inode 0, so a pair that neither step finds is reported as not found.
    std::vector<socket_id_t> sockets(pairs.size());
    std::vector<std::size_t> asked = all_of(pairs);
    // No pairs: nothing is sent and the link is left as it is.
    if (asked.empty())
        return sockets;
    // An exchange abandoned half-way leaves its rest in the socket, where the
    // next one would meet it; such a link is replaced.
    if (!link_)
        link_ = open_sock_diag_link();
    try {
        ask_exact(pairs, asked, sockets);
        // The exact lookup cannot see a socket bound to a device; the dump,
        // which walks every socket, can. Taken only for local clients still
        // missing.
        std::erase_if(asked, [&](std::size_t i) { return sockets[i].inode != 0; });
        if (!asked.empty())
            asked = local_clients(pairs, asked, is_local);
        if (!asked.empty())
            ask_dump(pairs, asked, sockets);
    } catch (...) {
        // Without a link, the next call opens a fresh socket and reads its port id again, so no
        // reply left over from this exchange is read.
        link_.reset();
        port_id_ = 0;
        throw;
    }
    return sockets;
}

namespace {

// What a reply says of the socket of `pair`; inode 0 when it is not one a
// client owns.
socket_id_t socket_of(const fw::linux::sock_diag::response_message_t& response, const endpoint_pair_t& pair)
{
    // The state is turned into a bit to test against connection_states; a reply in another state,
    // or whose endpoints differ from the pair, gives inode 0.
    if (!((1u << response.state()) & connection_states) || response.source() != pair.first
        || response.destination() != pair.second)
        return {};
    return {response.inode(), response.uid()};
}

} // namespace

void process_finder_t::netlink_inode_getter_t::ask_exact(const std::vector<endpoint_pair_t>& pairs,
                                                         const std::vector<std::size_t>& asked,
                                                         std::vector<socket_id_t>& sockets)
{
    using fw::linux::sock_diag::exact_request_message_t;
    constexpr std::size_t message_size = NLMSG_HDRLEN + sizeof(inet_diag_req_v2);
    // Each message fills its slot exactly, so message k starts at k * message_size with no
    // padding; the assertion keeps that true.
    static_assert(message_size == NLMSG_ALIGN(message_size));
    // Reserves a block of consecutive sequence numbers, e.g. sequence_ 10 and three pairs give 11,
    // 12 and 13 and leave sequence_ at 13; unsigned arithmetic keeps reply - first right across a
    // wrap.
    const std::uint32_t first = sequence_ + 1;
    sequence_ += static_cast<std::uint32_t>(asked.size());

    std::vector<std::uint8_t> datagram(message_size * asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
        nlmsghdr header{};
        header.nlmsg_len = message_size;
        header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        // NLM_F_REQUEST without the dump flags: the kernel answers each message with a single
        // reply.
        header.nlmsg_flags = NLM_F_REQUEST;
        header.nlmsg_seq = first + static_cast<std::uint32_t>(k);
        const exact_request_message_t request(AF_INET, pairs[asked[k]]);
        std::memcpy(datagram.data() + k * message_size, &header, sizeof header);
        std::memcpy(datagram.data() + k * message_size + NLMSG_HDRLEN, &request.header(), sizeof(inet_diag_req_v2));
    }
    // All requests leave in one send, so the kernel answers them all before the replies are read.
    link_->send_raw(datagram.data(), datagram.size());
    // Read once per link and kept until get_inodes drops the link; each reply's nlmsg_pid must
    // equal it.
    if (port_id_ == 0) {
        sockaddr_nl self{};
        socklen_t len = sizeof self;
        if (::getsockname(link_->fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
            fw::util::throw_errno("NETLINK getsockname");
        port_id_ = self.nl_pid;
    }

    // Each request gets one answer: its socket, or an error (ENOENT: none).
    for (std::size_t answered = 0; answered < asked.size();) {
        const std::span<const std::uint8_t> received = link_->receive_datagram();
        // Walks the messages packed in one datagram while a whole header is left to read.
        for (std::size_t at = 0; received.size() - at >= NLMSG_HDRLEN;) {
            const std::uint8_t* message = received.data() + at;
            const nlmsghdr header = fw::linux::netlink::read_header(message);
            // A length below a header or beyond the datagram cannot be walked: the exchange fails
            // and get_inodes drops the link.
            if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > received.size() - at)
                throw fw::linux::netlink::truncated_reply_t();
            // A sequence below first wraps to a large k, so this one comparison rejects numbers on
            // both sides of the block.
            const std::uint32_t k = header.nlmsg_seq - first;
            if (header.nlmsg_pid != port_id_ || k >= asked.size())
                throw fw::linux::netlink::unexpected_reply_t(
                    "sequence number " + std::to_string(header.nlmsg_seq) + " for port id "
                    + std::to_string(header.nlmsg_pid) + ", expected " + std::to_string(first) + " to "
                    + std::to_string(first + asked.size() - 1) + " for " + std::to_string(port_id_));
            // Counted before its content is checked, so a skipped reply still ends one request's
            // wait.
            ++answered;
            if (header.nlmsg_type == NLMSG_ERROR) {
                // ENOENT means the kernel has no such socket: the pair keeps inode 0. Any other
                // error, or an error message too short to hold its code, is handed to check_error.
                if (header.nlmsg_len < fw::linux::netlink::error_message_size
                    || fw::linux::netlink::error_field(message) != -ENOENT)
                    fw::linux::netlink::check_error(message, received.size() - at);
            } else {
                try {
                    // A reply of the wrong type, or one that fails to parse, is logged and
                    // skipped; its pair stays at inode 0 instead of failing the batch.
                    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
                        throw std::runtime_error("sock_diag: Unexpected message");
                    const fw::linux::sock_diag::response_message_t response(message + NLMSG_HDRLEN,
                                                                            header.nlmsg_len - NLMSG_HDRLEN);
                    sockets[asked[k]] = socket_of(response, pairs[asked[k]]);
                } catch (const std::exception& e) {
                    log_skipped(e);
                }
            }
            // Messages start at aligned offsets, e.g. a message of length 70 advances the walk by
            // 72.
            at += NLMSG_ALIGN(header.nlmsg_len);
            if (at >= received.size())
                break;
        }
    }
}

void process_finder_t::netlink_inode_getter_t::ask_dump(const std::vector<endpoint_pair_t>& pairs,
                                                        const std::vector<std::size_t>& asked,
                                                        std::vector<socket_id_t>& sockets)
{
    std::vector<endpoint_pair_t> missing;
    missing.reserve(asked.size());
    for (std::size_t i : asked)
        missing.push_back(pairs[i]);
    // Built only over the pairs still missing, kept in their sorted order.
    const fw::linux::sock_diag::request_message_t request(AF_INET, missing, connection_states);
    // A failing dump throws out of here, and get_inodes then drops the link.
    for (const auto& reply : dump(*link_, request)) {
        try {
            if (reply.type != SOCK_DIAG_BY_FAMILY)
                throw std::runtime_error("sock_diag: Unexpected message");
            fw::linux::sock_diag::response_message_t response(reply.payload.data.get(), reply.payload.size);
            const endpoint_pair_t key(response.source(), response.destination());
            // Matched against all pairs, which must be sorted; every duplicate of the pair is
            // filled, e.g. two queued requests for one connection both get the inode.
            const auto [first, last] = std::equal_range(pairs.begin(), pairs.end(), key);
            for (auto it = first; it != last; ++it)
                sockets[static_cast<std::size_t>(it - pairs.begin())] = {response.inode(), response.uid()};
        } catch (const std::exception& e) {
            log_skipped(e);
        }
    }
}

const std::string& process_finder_t::proc_inode_getter_t::name() const
{
    static const std::string name = "/proc/net/tcp";
    return name;
}

std::vector<socket_id_t> process_finder_t::proc_inode_getter_t::get_inodes(const std::vector<endpoint_pair_t>& pairs,
                                                                           const is_local_t& is_local)
{
    std::vector<socket_id_t> sockets(pairs.size());
    // Only local clients are read for; the pairs of other clients keep inode 0.
    const std::vector<std::size_t> local = local_clients(pairs, all_of(pairs), is_local);
    if (local.empty())
        return sockets;
    std::vector<bool> wanted(pairs.size(), false);
    for (std::size_t i : local)
        wanted[i] = true;
    std::size_t found = 0;
    file_reader_t reader(path_, 4096);
    auto [entry, end] = fw::linux::proc_net_tcp_iterator_t::range(reader);
    // Stops once every wanted pair is filled, e.g. two local pairs end the read at the second
    // match rather than at the end of the file.
    for (; entry != end && found < local.size(); ++entry) {
        // Sockets in TIME_WAIT are listed with inode 0; no process holds them.
        if (entry->inode == 0)
            continue;
        const endpoint_pair_t key(entry->local, entry->remote);
        // lower_bound finds the start of the run of pairs equal to the line's endpoints.
        for (auto it = std::lower_bound(pairs.begin(), pairs.end(), key); it != pairs.end() && *it == key; ++it) {
            const auto i = static_cast<std::size_t>(it - pairs.begin());
            // A filled pair means its whole run was filled by an earlier line, since equal pairs
            // share their address and so their wanted flag; the first matching line wins.
            if (sockets[i].inode != 0)
                break;
            if (!wanted[i])
                continue;
            // Only the inode is set: this getter leaves uid empty.
            sockets[i].inode = entry->inode;
            // Counts each duplicate, as local does, so the stop test above matches.
            ++found;
        }
    }
    return sockets;
}

// ---------------------------------------------------------------------------
// The service

namespace {

std::exception_ptr not_found_error(const process_finder_t::inode_getter_t& getter)
{
    // Made once per service and shared by every not-found answer.
    return std::make_exception_ptr(std::runtime_error("Cannot find inode in " + getter.name()));
}

} // namespace

process_finder_t::process_finder_t(boost::asio::io_context& io, std::chrono::microseconds ready_wait)
    : io_(io), ready_wait_(ready_wait), getter_(make_inode_getter()), not_found_(not_found_error(*getter_))
{
    // The quick getter is a second link beside the worker's, used by the event loop only, and made
    // only when the worker uses netlink too.
    if (dynamic_cast<netlink_inode_getter_t*>(getter_.get()) != nullptr) {
        quick_getter_ = std::make_unique<netlink_inode_getter_t>();
        quick_local_addresses_ = std::make_unique<local_addresses_t>();
    }
    // The thread starts last, after every member it uses is built.
    start();
}

// ready_wait_ 0 turns off the ready wait, and with no quick getter find_quickly always sends the
// request to the worker.
process_finder_t::process_finder_t(boost::asio::io_context& io, std::unique_ptr<inode_getter_t> getter)
    : io_(io), ready_wait_(0), getter_(std::move(getter)), not_found_(not_found_error(*getter_))
{
    start();
}

void process_finder_t::start()
{
    worker_ = std::thread([this] { run_worker(); });
}

process_finder_t::~process_finder_t()
{
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so the worker either sees it at its next check or has not yet
            // read the counter it will sleep on.
            stop_requested_ = true;
        }
        // Wakes a worker asleep in wakeup_.wait; requests still queued are destroyed with the
        // service, their callbacks never called.
        wakeup_.move();
        worker_.join();
    }
}

std::uint64_t process_finder_t::find_pid(request_t request)
{
    if (request.forwarded) {
        // Not counted among the quick answers: it delays nobody's lookup.
        answer_not_found(std::move(request), nullptr);
        return 0;
    }
    // Most connections come from a client that opened one before: its socket
    // found here, the worker needs one readlink at the descriptor the last
    // one had instead of a lookup and a reading of its descriptor table.
    std::optional<socket_id_t> socket;
    // A miss the worker reported restarts the pause, e.g. the next 32 requests go straight to the
    // worker.
    if (quick_missed_.exchange(false))
        quick_paused_ = quick_pause;
    if (quick_paused_ > 0)
        --quick_paused_;
    else if (pending_ == 0 && *quick_posted_ == 0) {
        // Runs only while the worker holds nothing and no quick answer awaits delivery; otherwise
        // the request waits for a batched lookup.
        quick_answer_t answer = find_quickly(request.src, request.dst);
        if (answer.absent) {
            // Counted in quick_posted_ until delivered, which keeps the quick way off meanwhile.
            answer_not_found(std::move(request), quick_posted_);
            return 0;
        }
        socket = answer.socket;
    }
    bool ready = false;
    if (socket && request.answer_inside) {
        // The wait is offered only for a socket found here and a request that may be answered
        // inside; ready_wait_ 0 turns it off.
        if (ready_paused_ > 0)
            --ready_paused_;
        else
            ready = ready_wait_.count() > 0;
    }
    ++pending_;
    // Ids start at 1, so 0 is free to mean answered.
    const std::uint64_t id = ++last_id_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({std::move(request), socket, ready, id});
        // Moved in, not made in place: clang 14 decides whether ready_t can
        // be made from nothing while the class that holds it is incomplete.
        if (ready)
            ready_.emplace(ready_t{});
    }
    // The worker is woken after the mutex is released.
    wakeup_.move();
    if (!ready)
        return id;
    // Loops until the worker settles the slot or the deadline passes; a wake that settles nothing
    // just waits again for the time left.
    const auto deadline = std::chrono::steady_clock::now() + ready_wait_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (ready_->state == ready_t::state_t::waiting) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // Read under the mutex: the worker settles under it, then moves the counter.
        const std::uint32_t seen = ready_settled_.value();
        lock.unlock();
        ready_settled_.wait_for(seen, deadline - now);
        lock.lock();
    }
    // Past the wait, the worker posts what it finds.
    ready_t taken = std::move(*ready_);
    ready_.reset();
    lock.unlock();
    const bool settled = taken.state != ready_t::state_t::waiting;
    // A timeout pauses the ready wait for the next quick_pause requests that would take it.
    if (!settled)
        ready_paused_ = quick_pause;
    if (taken.state == ready_t::state_t::answered) {
        // answer_found already lowered pending_ when it handed over the callback.
        taken.callback(nullptr, taken.pid);
        return 0;
    }
    return id;
}

void process_finder_t::forget(std::uint64_t id) noexcept
{
    // Nothing queued: the usual case, once a session's answer came.
    if (id == 0 || pending_ == 0)
        return;
    std::list<queued_t> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find_if(requests_.begin(), requests_.end(),
                                        [id](const queued_t& queued) { return queued.id == id; });
        if (found == requests_.end())
            return;
        // Spliced out under the mutex, the request is destroyed with dropped after the lock is
        // released, callback included.
        dropped.splice(dropped.end(), requests_, found);
        --pending_;
    }
}

void process_finder_t::answer_not_found(request_t request, const std::shared_ptr<std::size_t>& posted)
{
    std::exception_ptr error = not_found_;
    if (request.answer_inside) {
        // Answered inside the call: nothing is posted and nothing is counted.
        request.callback(std::move(error), 0);
        return;
    }
    if (posted)
        ++*posted;
    // May run after the service is gone: holds nothing of it but the count.
    boost::asio::post(io_, [posted, callback = std::move(request.callback), error = std::move(error)] {
        // Lowered on delivery, so find_pid takes the quick way again only once no quick answer is
        // pending.
        if (posted)
            --*posted;
        callback(error, 0);
    });
}

void process_finder_t::answer_found(queued_t& queued, int pid)
{
    if (queued.ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Still waiting means find_pid has not timed out: the callback and pid go into the slot,
        // and pending_ is lowered here because post is not called.
        if (ready_ && ready_->state == ready_t::state_t::waiting) {
            ready_->state = ready_t::state_t::answered;
            ready_->callback = std::move(queued.request.callback);
            ready_->pid = pid;
            --pending_;
            lock.unlock();
            // Moved after unlocking, so find_pid can take the mutex at once when it wakes.
            ready_settled_.move();
            return;
        }
    }
    // find_pid no longer waits, or never did: the answer is posted.
    post(std::move(queued.request.callback), nullptr, pid);
}

void process_finder_t::release_ready_wait()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_ || ready_->state != ready_t::state_t::waiting)
            return;
        // find_pid stops waiting and returns the id; the worker's full search posts the answer
        // later.
        ready_->state = ready_t::state_t::missed;
    }
    ready_settled_.move();
}

process_finder_t::quick_answer_t process_finder_t::find_quickly(const endpoint_t& src, const endpoint_t& dst)
{
    // Without a quick getter the answer is empty: the request goes to the worker without a socket.
    if (!quick_getter_)
        return {};
    std::vector<socket_id_t> sockets;
    try {
        // The walk over every socket is left to the worker.
        sockets = quick_getter_->get_inodes({{src, dst}}, [](const boost::asio::ip::address_v4&) { return false; });
    } catch (const std::exception& e) {
        // The worker asks again, and answers the failure if it stays.
        log_skipped(e);
        return {};
    }
    if (sockets.empty())
        return {};
    // Found: the socket goes to the worker, which tries the recent descriptors first.
    if (sockets.front().inode != 0)
        return {false, sockets.front()};
    if (!src.address().is_v4())
        return {};
    quick_local_addresses_->refresh();
    // A client whose address is on this host may have a socket bound to a device, which only the
    // worker's dump sees, so only another host's client is reported absent.
    return {!quick_local_addresses_->contains(src.address().to_v4()), std::nullopt};
}

void process_finder_t::post(std::function<void(std::exception_ptr, int)> callback, std::exception_ptr error, int pid)
{
    // Before the answer can arrive: the event loop, answered, sees the worker
    // free of this request.
    --pending_;
    boost::asio::post(io_, [callback = std::move(callback), error = std::move(error), pid] { callback(error, pid); });
}

void process_finder_t::run_worker() noexcept
{
    try {
        process_requests();
    } catch (...) {
        // The daemon cannot go on without its process finder: end the event loop.
        boost::asio::post(io_, [error = std::current_exception()] {
            // Wrapped and rethrown from a posted handler, the failure leaves the event loop's run
            // on its own thread instead of ending this noexcept function.
            throw cf_exception_t(error_code_from_exception_ptr(error),
                                 "Process finder: " + describe_exception_ptr(error));
        });
    }
}

void process_finder_t::process_requests()
{
    for (;;) {
        std::list<queued_t> batch;
        // Read before the queue is checked, so a request queued after this read makes wait(seen)
        // return at once.
        const std::uint32_t seen = wakeup_.value();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_requested_)
                return;
            auto last = requests_.begin();
            // Takes at most batch_limit from the front, e.g. 300 queued requests go in batches of
            // 128, 128 and 44.
            std::advance(last, std::min(batch_limit, requests_.size()));
            batch.splice(batch.end(), requests_, requests_.begin(), last);
        }
        if (batch.empty())
            wakeup_.wait(seen);
        else
            process_batch(batch);
    }
}

void process_finder_t::process_batch(std::list<queued_t>& batch)
{
    // Sorting builds pairs in the order get_inodes needs and places requests for the same
    // connection side by side.
    batch.sort([](const queued_t& a, const queued_t& b) {
        return endpoint_pair_t(a.request.src, a.request.dst) < endpoint_pair_t(b.request.src, b.request.dst);
    });
    // Only the sockets the event loop did not find yet are looked up.
    std::vector<endpoint_pair_t> pairs;
    pairs.reserve(batch.size());
    // Order is kept, so the i-th request without a socket gets sockets[i] below.
    for (const auto& queued : batch)
        if (!queued.socket)
            pairs.emplace_back(queued.request.src, queued.request.dst);

    std::exception_ptr error;
    std::vector<socket_id_t> sockets;
    // The addresses are brought up to date once per batch, and only when a
    // getter asks.
    bool refreshed = false;
    // local_addresses_ is refreshed at most once per batch, and only when a getter calls is_local.
    const is_local_t is_local = [&](const boost::asio::ip::address_v4& address) {
        if (!refreshed) {
            local_addresses_.refresh();
            refreshed = true;
        }
        return local_addresses_.contains(address);
    };
    try {
        // On success an inode 0 means not found; on failure that failure is the answer of every
        // request left without a socket.
        if (!pairs.empty())
            sockets = getter_->get_inodes(pairs, is_local);
        error = not_found_;
    } catch (const std::exception&) {
        error = std::current_exception();
        sockets.clear();
    }
    // Makes sockets as long as pairs in both cases, all zero after a failure.
    sockets.resize(pairs.size());

    waiting_t waiting;
    owner_search_t::wanted_t wanted;
    std::size_t i = 0;
    for (auto& queued : batch) {
        auto& [request, found, ready, id] = queued;
        const socket_id_t socket = found ? *found : sockets[i++];
        if (socket.inode == 0) {
            post(std::move(request.callback), error, 0);
            continue;
        }
        if (found) {
            // Tries at most quick_hints recent descriptors before the full search.
            if (const auto pid = owners_.find_at_recent_descriptor(socket.inode, quick_hints)) {
                answer_found(queued, *pid);
                continue;
            }
            // The miss pauses the quick way on the event loop, and a waiting find_pid is released.
            quick_missed_ = true;
            if (ready)
                release_ready_wait();
        }
        // Several requests may share one inode; each keeps its callback in the multimap.
        waiting.emplace(socket.inode, std::move(request.callback));
        wanted.emplace(socket.inode, socket.uid);
    }
    if (waiting.empty())
        return;

    // Cleared, so an error below can only come from the search.
    error = nullptr;
    bool complete = true;
    try {
        // Each owner found answers every request on its inode and erases them, so what is left in
        // waiting was not found.
        complete = owners_.find(wanted, [&](unsigned inode, int pid) {
            const auto [first, last] = waiting.equal_range(inode);
            for (auto it = first; it != last; ++it)
                post(std::move(it->second), nullptr, pid);
            waiting.erase(first, last);
        }, stop_requested_);
    } catch (const std::exception& e) {
        log_skipped(e);
        error = std::current_exception();
    }
    if (!complete) {
        // The search was cut short: these callbacks are kept in abandoned_ and never called.
        for (auto& [inode, callback] : waiting)
            abandoned_.push_back(std::move(callback));
        return;
    }
    if (!error)
        error = std::make_exception_ptr(std::runtime_error("Cannot find paths"));
    for (auto& [inode, callback] : waiting)
        post(std::move(callback), error, 0);
}

} // namespace fw::service
