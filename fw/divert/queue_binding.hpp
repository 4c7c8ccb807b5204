#pragma once
// One bound NFQUEUE queue and the divert entries it serves. A revision that
// gives a queue number to another divert hands the binding over instead of
// unbinding it: for as long as the rules have not moved, the entries of both
// diverts share it, and each packet goes to the entry of the divert whose
// chain queued it.
#include <cstdint>
#include <memory>
#include <vector>

#include "fw/divert/connection_diverter.hpp"
#include "linux/nfqueue/packet_interceptor.hpp"

namespace fw::service {

class queue_binding_t final : public linux::nfqueue::packet_interceptor_t::delegate_t {
public:
    using entry_t = connection_diverter_t::divert_entry_t;

    explicit queue_binding_t(std::unique_ptr<linux::nfqueue::packet_interceptor_t> interceptor);
    queue_binding_t(const queue_binding_t&) = delete;
    queue_binding_t& operator=(const queue_binding_t&) = delete;
    // Closing the socket unbinds the queue.
    ~queue_binding_t();

    linux::nfqueue::packet_interceptor_t& interceptor() noexcept { return *interceptor_; }

    // The entry serves the queue from now on, before those attached earlier;
    // the first one starts the reading.
    void attach(entry_t& entry);
    void detach(entry_t& entry) noexcept;

    void packet_intercepted(const net::ipv4_header_t& ip, const net::tcp_header_t& tcp,
                            const linux::nfqueue::packet_interceptor_t::packet_attribs_t& attribs,
                            std::weak_ptr<linux::nfqueue::packet_interceptor_t::packet_entry_t> packet) override;

private:
    entry_t& entry_for(const linux::nfqueue::packet_interceptor_t::packet_attribs_t& attribs) const;

    std::unique_ptr<linux::nfqueue::packet_interceptor_t> interceptor_;
    // Newest first.
    std::vector<entry_t*> entries_;
    bool started_ = false;
};

// The divert kind whose chain runs on the netfilter hook, or -1.
int divert_of_hook(std::uint8_t hook) noexcept;

} // namespace fw::service
