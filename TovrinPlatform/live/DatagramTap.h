#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// Watches the UDP datagrams of this network namespace without taking part in their delivery: the
// DNS answers that arrive (from port 53), the long-header QUIC packets that arrive from port 443
// (a server's Initial, which a flow still being decided reads) and the datagrams that leave, DNS
// queries included but not a local DNS server's answers. A packet socket sees every datagram,
// filtered to UDP in the kernel, and reads on a thread of its own, which also calls the handler.
// Seeing is all it does: a datagram is delivered whatever the handler makes of it.
class DatagramTap {
  public:
    struct Datagram {
        NetworkEndpoint local;
        NetworkEndpoint remote;
        bool outbound = false;
        std::vector<uint8_t> payload;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };
    using Handler = absl::AnyInvocable<void(const Datagram&)>;

    // None, with the reason logged, when the packet socket cannot be opened (it needs CAP_NET_RAW).
    static std::unique_ptr<DatagramTap> open(Handler handler, const Logger& logger);

    DatagramTap(const DatagramTap&) = delete;
    DatagramTap& operator=(const DatagramTap&) = delete;
    // Stops the thread; the handler is not called after this returns.
    ~DatagramTap();

    // The datagram one IP packet (from the network header on) carries, when it is one to report.
    // outgoing: the packet socket saw it leave (PACKET_OUTGOING); toThisHost: it arrived addressed
    // to this host (PACKET_HOST). On loopback each packet is seen twice, leaving and arriving;
    // reporting answers only on arrival and outbound datagrams only on leaving counts each once.
    static std::optional<Datagram> reported(std::span<const uint8_t> packet, bool outgoing, bool toThisHost);

  private:
    DatagramTap(FileDescriptor packets, FileDescriptor stop, Handler handler);
    void run();

    FileDescriptor packets_;
    FileDescriptor stop_;  // an eventfd the destructor signals
    Handler handler_;
    std::thread thread_;
};

}  // namespace tovrin
