#include "fw/divert/queue_binding.hpp"

#include <algorithm>

#include <linux/netfilter.h>

#include "fw/divert/divert_entry.hpp"

namespace fw::service {

int divert_of_hook(std::uint8_t hook) noexcept
{
    switch (hook) {
    case NF_INET_LOCAL_OUT: return output_divert;
    case NF_INET_LOCAL_IN: return input_divert;
    case NF_INET_FORWARD: return forward_divert;
    default: return -1;
    }
}

queue_binding_t::queue_binding_t(std::unique_ptr<linux::nfqueue::packet_interceptor_t> interceptor)
    : interceptor_(std::move(interceptor))
{
}

queue_binding_t::~queue_binding_t() { interceptor_.reset(); }

void queue_binding_t::attach(entry_t& entry)
{
    entries_.insert(entries_.begin(), &entry);
    if (!started_) {
        started_ = true;
        interceptor_->start(this);
    }
}

void queue_binding_t::detach(entry_t& entry) noexcept { std::erase(entries_, &entry); }

queue_binding_t::entry_t& queue_binding_t::entry_for(
    const linux::nfqueue::packet_interceptor_t::packet_attribs_t& attribs) const
{
    if (entries_.size() == 1)
        return *entries_.front();
    // The chain that queued the packet tells its divert; of two entries of
    // one divert, the newest.
    // A packet read after the rules moved may still be one its old rule sent.
    const int kind = attribs.hook ? divert_of_hook(*attribs.hook) : -1;
    for (entry_t* e : entries_)
        if (e->divert_kind() == kind)
            return *e;
    return *entries_.front();
}

void queue_binding_t::packet_intercepted(const net::ipv4_header_t& ip, const net::tcp_header_t& tcp,
                                         const linux::nfqueue::packet_interceptor_t::packet_attribs_t& attribs,
                                         std::weak_ptr<linux::nfqueue::packet_interceptor_t::packet_entry_t> packet)
{
    // Every entry detaches itself as it ends, and the last one's end destroys
    // the binding: nobody is left only while it is being destroyed.
    if (entries_.empty())
        return interceptor_->drop(packet);
    entry_for(attribs).packet_intercepted(ip, tcp, attribs, std::move(packet));
    // A released entry waits for what is left to read on the queue, whoever's it is.
    for (entry_t* e : entries_)
        e->end_when_finished();
}

} // namespace fw::service
