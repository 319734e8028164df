#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
//
// The kernel queues an arriving datagram on the packet socket before it delivers it to the socket
// it is for, so once every datagram queued before some moment has been handed to the handler,
// every answer an app could have read by then has been.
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
    // Stops the thread; the handler is not called after this returns, nor are callbacks of settle
    // still waiting.
    ~DatagramTap();

    using Settled = absl::AnyInvocable<void()>;
    // Whether every datagram the kernel queued for the tap before this call has been handed to the
    // handler by now. Safe from any thread; costs one poll.
    bool idle() const;
    // Calls `settled` on the tap's thread once every datagram the kernel queued for the tap before
    // this call has been handed to the handler. Safe from any thread.
    void settle(Settled settled);

    // The datagram one IP packet (from the network header on) carries, when it is one to report.
    // outgoing: the packet socket saw it leave (PACKET_OUTGOING); toThisHost: it arrived addressed
    // to this host (PACKET_HOST). On loopback each packet is seen twice, leaving and arriving;
    // reporting answers only on arrival and outbound datagrams only on leaving counts each once.
    static std::optional<Datagram> reported(std::span<const uint8_t> packet, bool outgoing, bool toThisHost);

  private:
    DatagramTap(FileDescriptor packets, FileDescriptor stop, FileDescriptor settle, size_t drainLimit,
                Handler handler);
    void run();
    // Reads one packet if one waits and hands its datagram on; false when none waited.
    bool readOne(std::vector<uint8_t>& buffer);
    // Reads what waits, then calls the callbacks that asked before.
    void settleWaiting(std::vector<uint8_t>& buffer);

    FileDescriptor packets_;
    FileDescriptor stop_;    // an eventfd the destructor signals
    FileDescriptor settle_;  // an eventfd settle signals
    // Packets one settling reads at most: more than the socket can hold at once, so that a flood
    // arriving meanwhile never keeps the callbacks waiting.
    size_t drainLimit_;
    Handler handler_;
    // Set from just before a packet is taken off the socket until its datagram was handed on.
    std::atomic<bool> reading_ = false;
    std::mutex settlingMutex_;  // guards waiting_
    std::vector<Settled> waiting_;
    std::thread thread_;
};

}  // namespace tovrin
