/*
 * Builds nf_tables netlink messages in fixed buffers and hands the finished bytes to a sink.
 * batch_policy_t opens each batch with a BATCH_BEGIN frame, writes each message into pending_ and
 * moves it into batch_ at end_message. When the next message would not fit, the batch is first
 * closed with BATCH_END and sent. single_policy_t sends its whole buffer at each flush. Both clear
 * their buffers before rethrowing an error from the sink.
 */
#include "linux/nftables/policy.hpp"

// glibc's networking headers first: they tell the UAPI headers what not to redefine.
#include <arpa/inet.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>


#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace fw::linux::nftables::policy {

// A frame is one nlmsghdr (16 bytes) and one nfgenmsg (4), with no payload.
static_assert(sizeof(nlmsghdr) + sizeof(nfgenmsg) == frame_size);

// Capping at the storage size keeps allocate inside the array.
message_buffer_t::message_buffer_t(std::size_t limit) : limit_(std::min(limit, max_message_size)) {}

std::uint8_t* message_buffer_t::allocate(std::size_t n)
{
    // Netlink aligns to 4 bytes: n = 5 takes 8. Comparing with limit_ - size_ cannot overflow,
    // since size_ never exceeds limit_; zeroing makes the padding zero.
    std::size_t aligned = (n + 3) & ~std::size_t{3};
    if (aligned > limit_ - size_)
        throw std::runtime_error("can't alloc!");
    std::uint8_t* p = storage_.data() + size_;
    std::memset(p, 0, aligned);
    size_ += aligned;
    return p;
}

batch_policy_t::batch_policy_t(sink_t sink, std::size_t max_size)
    : batch_(max_size), pending_(max_size), sink_(std::move(sink))
{
    // A batch must hold at least BATCH_BEGIN and BATCH_END, 40 bytes.
    if (max_size < 2 * frame_size)
        throw std::runtime_error("batch_policy_t: max_size so small!");
    if (max_size > max_message_size)
        throw std::runtime_error("batch_policy_t: max size is too big!");
    begin_batch();
}

std::uint8_t* batch_policy_t::allocate(std::size_t n)
{
    return writing_frame_ ? batch_.allocate(n) : pending_.allocate(n);
}

void batch_policy_t::write_frame(std::uint16_t type)
{
    writing_frame_ = true;
    nlmsghdr header{};
    header.nlmsg_len = frame_size;
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header.nlmsg_seq = next_sequence();
    nfgenmsg gen{};
    gen.nfgen_family = 0; // AF_UNSPEC
    gen.version = NFNETLINK_V0;
    gen.res_id = htons(NFNL_SUBSYS_NFTABLES);
    std::uint8_t* p = allocate(frame_size);
    std::memcpy(p, &header, sizeof header);
    std::memcpy(p + sizeof header, &gen, sizeof gen);
    info_.count += 1;
    writing_frame_ = false;
}

void batch_policy_t::begin_batch()
{
    // Read before write_frame consumes the number, so first_seq is the one BATCH_BEGIN carries.
    info_.first_seq = next_seq_;
    write_frame(NFNL_MSG_BATCH_BEGIN);
}

void batch_policy_t::end_message()
{
    pending_count_ += 1;
    std::exception_ptr flush_error;
    // A full batch goes out first; the finished message then opens the next one.
    if (batch_.limit() < pending_.size() + batch_.size() + frame_size) {
        if (whole_) {
            // The transaction goes on past the buffer: what is written moves
            // aside, to leave with the rest in one datagram.
            spill_.insert(spill_.end(), batch_.data(), batch_.data() + batch_.size());
            // The spilled bytes already begin with BATCH_BEGIN, so the emptied buffer goes on
            // without a frame of its own.
            batch_.clear();
            append_pending();
            return;
        }
        // A failed send is held until the message is appended, so the message is not lost with the
        // old batch.
        try {
            flush_batch();
        } catch (...) {
            flush_error = std::current_exception();
        }
    }
    append_pending();
    if (flush_error)
        std::rethrow_exception(flush_error);
}

void batch_policy_t::append_pending()
{
    // Throws when the message cannot fit beside the batch's bytes and BATCH_END; the message then
    // stays in pending_.
    if (batch_.limit() < pending_.size() + batch_.size() + frame_size)
        throw std::runtime_error("batch_policy_t: something is wrong");
    std::uint8_t* p = batch_.allocate(pending_.size());
    std::memcpy(p, pending_.data(), pending_.size());
    pending_.clear();
    info_.count += pending_count_;
    pending_count_ = 0;
}

void batch_policy_t::flush_batch()
{
    // Only BATCH_BEGIN is written: nothing is sent, and the open batch stays.
    if (batch_.size() <= frame_size)
        return;
    end_batch();
    std::exception_ptr sink_error;
    try {
        if (spill_.empty()) {
            sink_(batch_.bytes(), info_);
        } else {
            // The rest of the batch joins the spill, so the sink gets one contiguous transaction.
            spill_.insert(spill_.end(), batch_.data(), batch_.data() + batch_.size());
            sink_(spill_, info_);
        }
    } catch (...) {
        sink_error = std::current_exception();
    }
    // The policy stays usable after a failed batch; the batch itself is not retried.
    spill_.clear();
    batch_.clear();
    info_ = {};
    begin_batch();
    if (sink_error)
        std::rethrow_exception(sink_error);
}

namespace {

std::size_t single_limit()
{
    // Taken unsigned: a failed sysconf (-1) yields the 8192 cap.
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return std::min(page, max_message_size);
}

} // namespace

single_policy_t::single_policy_t(sink_t sink) : buffer_(single_limit()), sink_(std::move(sink)) {}

void single_policy_t::flush()
{
    // An empty buffer sends nothing.
    if (buffer_.size() == 0)
        return;
    std::exception_ptr sink_error;
    try {
        sink_(buffer_.bytes());
    } catch (...) {
        sink_error = std::current_exception();
    }
    buffer_.clear();
    if (sink_error)
        std::rethrow_exception(sink_error);
}

} // namespace fw::linux::nftables::policy
