#pragma once

#include <absl/functional/any_invocable.h>

#include "TovrinPlatform/live/DatagramTap.h"

namespace tovrin {

// The UDP datagrams live filtering reads but cannot hold up: the answers of DNS servers, the
// long-header packets of QUIC servers and the machine's outbound datagrams, DNS queries included,
// each reported once, after the kernel passed it. Linux: TapDatagramSource; test double:
// ManualDatagramSource.
class DatagramSource {
  public:
    // Its ends as the machine's socket sees them, its direction and its payload.
    using Datagram = DatagramTap::Datagram;
    // Called on the source's own thread.
    using Handler = absl::AnyInvocable<void(const Datagram&)>;

    virtual ~DatagramSource() = default;

    // Starts reporting datagrams to the handler; false when the source cannot be read.
    virtual bool open(Handler handler) = 0;
    // Stops reporting; the handler is not called after this returns, nor a callback of settle
    // that still waits.
    virtual void close() = 0;

    // Whether every datagram the kernel delivered before this call has been reported by now; true
    // when the source is closed. Any thread.
    virtual bool idle() const = 0;
    // Calls `settled` once every datagram the kernel delivered before this call has been reported:
    // on the source's own thread, or at once when the source is closed. Any thread.
    virtual void settle(absl::AnyInvocable<void()> settled) = 0;
};

}  // namespace tovrin
