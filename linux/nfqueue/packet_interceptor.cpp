/*
 * Reads the packets one NFQUEUE queue delivers over netlink, checks that each holds whole IPv4 and
 * TCP headers, collects its optional kernel attributes and hands it to the delegate with a weak
 * handle. Later, accept, drop and repeat_with_mark turn that handle into a verdict message.
 * on_message records each packet in pending_ before the delegate sees it, and take removes it
 * again, so a handle yields at most one verdict. Malformed packets whose id could be read, and the
 * oldest packets beyond pending_limit_, are dropped at once. start must run before the link
 * delivers anything, since on_message calls the delegate.
 */
#include "linux/nfqueue/packet_interceptor.hpp"

#include "common/log.hpp"
#include "linux/netlink/nfnetlink_message.hpp"
#include "linux/nfqueue/message_types.hpp"
#include "linux/nfqueue/nfqueue_config.hpp"
#include "net/ipv4_header.hpp"
#include "net/tcp_header.hpp"

#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <cstddef>
#include <cstring>

#include <poll.h>
#include <stdexcept>

namespace fw::linux::nfqueue {

namespace {

// The readers below take fields by these kernel layouts; any other size would make them read the
// wrong bytes.
static_assert(sizeof(nfqnl_msg_packet_hdr) == 7);
static_assert(sizeof(nfqnl_msg_packet_hw) == 12);
static_assert(sizeof(nfqnl_msg_packet_timestamp) == 16);
static_assert(sizeof(nfqnl_msg_verdict_hdr) == 8);

// Read in place: a packet costs no copy of its attributes.
using attributes_t = netlink::attribute_table_t;

// memcpy lets the value sit at any alignment inside a netlink attribute; the bytes are then turned
// from network to host order.
template <typename T>
T read_big(const std::uint8_t* p) noexcept
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return boost::endian::big_to_native(value);
}

// Returns nothing when the attribute is absent, so each optional field of packet_attribs_t stays
// empty unless the kernel sent it.
std::optional<std::uint32_t> find_be32(const attributes_t& attributes, std::uint16_t type)
{
    if (const auto* value = attributes.find_as<std::uint32_t>(type))
        return read_big<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(value));
    return std::nullopt;
}

// The attribute is a big-endian 16-bit address length, two padding bytes, then eight address
// bytes. The length is capped at eight so the loop stays inside the attribute. A length of 6 gives
// six pairs of lowercase hex digits joined by colons: 17 characters.
std::string hw_address_text(const std::uint8_t* hw)
{
    static const char digits[] = "0123456789abcdef";
    std::size_t length = read_big<std::uint16_t>(hw);
    if (length > 8)
        length = 8;
    const std::uint8_t* address = hw + 4;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i)
            text += ':';
        text += digits[address[i] >> 4];
        text += digits[address[i] & 0x0f];
    }
    return text;
}

packet_interceptor_t::packet_attribs_t read_attribs(const attributes_t& attributes)
{
    packet_interceptor_t::packet_attribs_t attribs;
    attribs.mark = find_be32(attributes, NFQA_MARK);
    if (const auto* hw = attributes.find_as<nfqnl_msg_packet_hw>(NFQA_HWADDR))
        attribs.hw_address = hw_address_text(reinterpret_cast<const std::uint8_t*>(hw));
    if (const auto* ts = attributes.find_as<nfqnl_msg_packet_timestamp>(NFQA_TIMESTAMP)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(ts);
        attribs.timestamp_sec = read_big<std::uint64_t>(bytes);
        attribs.timestamp_usec = read_big<std::uint64_t>(bytes + 8);
    }
    attribs.uid = find_be32(attributes, NFQA_UID);
    attribs.gid = find_be32(attributes, NFQA_GID);
    if (const auto* header = attributes.find_as<nfqnl_msg_packet_hdr>(NFQA_PACKET_HDR))
        attribs.hook = reinterpret_cast<const std::uint8_t*>(header)[offsetof(nfqnl_msg_packet_hdr, hook)];
    attribs.in_ifindex = find_be32(attributes, NFQA_IFINDEX_INDEV);
    attribs.out_ifindex = find_be32(attributes, NFQA_IFINDEX_OUTDEV);
    return attribs;
}

// Both headers must lie wholly inside the copied bytes before anyone reads them.
// Header lengths below the fixed parts come only from forwarded packets that
// someone forged; whoever copies a header by its length must find its fixed
// part inside the copy, so such packets go no further.
void check_lengths(const attributes_t::bytes_t& packet)
{
    // 40 bytes is the smallest IPv4 header plus the smallest TCP header, 20 each, so both length
    // fields below can be read.
    if (packet.size < 40)
        throw std::runtime_error("truncated packet");
    const std::size_t ip_length = fw::net::ipv4_header_t::at(packet.data).header_length();
    if (ip_length < fw::net::ipv4_header_t::min_size)
        throw std::runtime_error("invalid IPv4 header length: " + std::to_string(ip_length));
    // ip_length is compared with the size before the subtraction, so the unsigned difference
    // cannot wrap.
    if (ip_length > packet.size || packet.size - ip_length < fw::net::tcp_header_t::min_size)
        throw std::runtime_error("truncated TCP header");
    const std::size_t tcp_length = fw::net::tcp_header_t::at(packet.data + ip_length).header_length();
    if (tcp_length < fw::net::tcp_header_t::min_size)
        throw std::runtime_error("invalid TCP header length: " + std::to_string(tcp_length));
    // With 60 bytes and an IPv4 length of 24, 36 bytes remain, and any TCP length up to 36 passes.
    if (packet.size - ip_length < tcp_length)
        throw std::runtime_error("truncated TCP header");
}

} // namespace

// Lays out nfgenmsg (4 bytes) and the verdict attribute (4-byte header plus 8). With a mark, the
// mark attribute (4 plus 4) follows, giving 16 or 24 bytes; 24 fills the array. Both values are
// multiples of 4, so no attribute needs padding.
verdict_bytes_t make_verdict(std::uint16_t queue, std::uint32_t packet_id, std::uint32_t verdict,
                             const std::uint32_t* mark)
{
    verdict_bytes_t out;
    std::uint8_t* p = out.bytes.data();
    // res_id carries the queue number in network order.
    const nfgenmsg header{AF_UNSPEC, NFNETLINK_V0, boost::endian::native_to_big(queue)};
    std::memcpy(p, &header, sizeof header);
    p += sizeof header;
    const auto put_attribute = [&p](std::uint16_t type, const void* value, std::uint16_t size) {
        const nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
        std::memcpy(p, &attribute, NLA_HDRLEN);
        std::memcpy(p + NLA_HDRLEN, value, size);
        p += NLA_HDRLEN + size;
    };
    // packet_id is copied unconverted: it is still in the network order the kernel sent it in.
    const nfqnl_msg_verdict_hdr verdict_header{boost::endian::native_to_big(verdict), packet_id};
    put_attribute(NFQA_VERDICT_HDR, &verdict_header, sizeof verdict_header);
    if (mark) {
        const std::uint32_t value = boost::endian::native_to_big(*mark);
        put_attribute(NFQA_MARK, &value, sizeof value);
    }
    out.size = static_cast<std::size_t>(p - out.bytes.data());
    return out;
}

// The bytes of make_verdict, copied into a vector of exactly their used size.
std::vector<std::uint8_t> verdict_payload(std::uint16_t queue, std::uint32_t packet_id, std::uint32_t verdict,
                                          const std::uint32_t* mark)
{
    const verdict_bytes_t verdict_bytes = make_verdict(queue, packet_id, verdict, mark);
    return {verdict_bytes.bytes.begin(), verdict_bytes.bytes.begin() + verdict_bytes.size};
}

packet_interceptor_t::packet_interceptor_t(std::unique_ptr<netlink::async::link_t> link, std::uint16_t queue,
                                           std::size_t pending_limit)
    : link_(std::move(link)), queue_(queue), pending_limit_(pending_limit)
{
    // Room for a burst of SYNs while the daemon is busy: a packet that does
    // not fit is lost to the client's retransmission timer.
    enlarge_receive_buffer(link_->native_handle());
}

// Clearing the list drops the shared pointers it holds, so weak handles kept by the delegate
// expire and a late verdict is ignored; the link closes only afterwards.
packet_interceptor_t::~packet_interceptor_t()
{
    pending_.clear();
    link_.reset();
}

// poll with a zero timeout only checks readiness and never blocks.
bool packet_interceptor_t::has_unread() const
{
    pollfd readable{link_->native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN);
}

// The delegate is stored before the link starts, since on_message calls it from the first packet
// on.
void packet_interceptor_t::start(delegate_t* delegate)
{
    delegate_ = delegate;
    link_->start(this);
}

void packet_interceptor_t::send_verdict(std::uint32_t packet_id, std::uint32_t verdict, const std::uint32_t* mark,
                                        bool at_once)
{
    const verdict_bytes_t payload = make_verdict(queue_, packet_id, verdict, mark);
    link_->send(verdict_type, payload.bytes.data(), payload.size, 0, at_once);
}

void packet_interceptor_t::send_drop_verdict(std::uint32_t packet_id)
{
    send_verdict(packet_id, NF_DROP);
}

std::optional<std::uint32_t> packet_interceptor_t::take(const std::weak_ptr<packet_entry_t>& entry)
{
    auto held = entry.lock();
    if (!held)
        return std::nullopt;
    const std::uint32_t id = held->packet_id;
    // held keeps the entry alive across the erase. When held goes, the last owner is gone, so
    // every copy of the weak handle expires and a second verdict on the same packet finds nothing.
    pending_.erase(held->position);
    return id;
}

void packet_interceptor_t::give_verdict(const std::weak_ptr<packet_entry_t>& entry, std::uint32_t verdict,
                                        const std::uint32_t* mark)
{
    const auto id = take(entry);
    if (!id)
        return;
    // The last packet held: no other verdict is coming to share its datagram,
    // so it need not wait for the end of the turn.
    send_verdict(*id, verdict, mark, pending_.empty());
}

void packet_interceptor_t::accept(const std::weak_ptr<packet_entry_t>& entry) { give_verdict(entry, NF_ACCEPT); }

void packet_interceptor_t::drop(const std::weak_ptr<packet_entry_t>& entry) { give_verdict(entry, NF_DROP); }

void packet_interceptor_t::repeat_with_mark(const std::weak_ptr<packet_entry_t>& entry, std::uint32_t mark)
{
    give_verdict(entry, NF_REPEAT, &mark);
}

// A wrong message type or unparsable attributes fail before the id is known and send nothing. A
// failure after the id is read sends a drop verdict, so the kernel does not keep holding the
// packet.
void packet_interceptor_t::on_message(std::uint16_t type, const std::uint8_t* payload, std::size_t size)
{
    std::optional<std::uint32_t> packet_id;
    const attributes_t::bytes_t* payload_bytes = nullptr;
    packet_attribs_t attribs;
    // Declared outside the try because payload_bytes points into it after the try.
    attributes_t attributes;
    try {
        if (type != packet_type)
            throw std::runtime_error("invalid message type: " + std::to_string(type));
        attributes = nfnetlink::message_t::parse_attributes(payload, size);
        std::uint32_t id;
        // The first four bytes of the packet header are the packet id; it stays in network order,
        // as make_verdict expects.
        std::memcpy(&id, attributes.get_as<nfqnl_msg_packet_hdr>(NFQA_PACKET_HDR), sizeof id);
        packet_id = id;
        payload_bytes = &attributes.get_bytes(NFQA_PAYLOAD);
        check_lengths(*payload_bytes);
        attribs = read_attribs(attributes);
    } catch (const std::runtime_error& e) {
        cf_log_lazy(log_warning, [&] { return std::string("Packet interceptor: netlink: ") + e.what(); });
        if (packet_id)
            send_drop_verdict(*packet_id);
        return;
    }

    // The empty() test ends the loop even with a limit of 0. With the default 768 and 768 held,
    // the front packet is dropped to reach 767, and the new one makes 768 again.
    while (!pending_.empty() && pending_.size() >= pending_limit_) {
        cf_log_lazy(log_info, [] { return "Packet interceptor: queue limit reached; dropping the oldest packet"; });
        const std::uint32_t oldest = pending_.front()->packet_id;
        pending_.pop_front();
        send_drop_verdict(oldest);
    }
    auto entry = std::make_shared<packet_entry_t>();
    entry->packet_id = *packet_id;
    // The entry keeps its own list iterator, so take erases it without a search.
    entry->position = pending_.insert(pending_.end(), entry);

    const auto& ip = fw::net::ipv4_header_t::at(payload_bytes->data);
    // Last: the delegate may destroy this interceptor.
    delegate_->packet_intercepted(ip, fw::net::tcp_header_t::after(ip), attribs, entry);
}

// A failure of the link itself is not handled here: it leaves the callback as system_error.
void packet_interceptor_t::on_error(boost::system::error_code error)
{
    throw boost::system::system_error(error, "NFQUEUE: netlink");
}

// Only logs, rate-limited. Every verdict is sent after its entry left pending_, so no entry is
// left to remove.
void packet_interceptor_t::on_error_reply(const nlmsghdr& request, boost::system::error_code error)
{
    cf_log_rate_limited(log_warning, [&] {
        return "Packet interceptor: queue " + std::to_string(queue_) + ": verdict refused (sequence number "
            + std::to_string(request.nlmsg_seq) + "): " + error.message();
    });
}

} // namespace fw::linux::nfqueue
