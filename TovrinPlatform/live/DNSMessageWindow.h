#pragma once

#include <cstdint>
#include <optional>

#include "TovrinPlatform/live/RelayDirection.h"
#include "TovrinPlatform/provider/PeekWindow.h"

namespace tovrin {

// The filter's look at the answers of a TCP connection to a DNS server: they are shown one whole
// framed message at a time (DNSStreamFraming), however long, and none of a message's bytes passes
// before the filter saw all of it. A client reads a message only once its last byte arrived, so
// every answer an app reads over TCP was read by the filter first; new connections need not wait
// for these answers as they wait for those carried by datagrams.
//
// The direction's shown bytes always end where a message ends, since only whole messages are
// shown; the held bytes from there on begin with the next message's length field.
class DNSMessageWindow {
  public:
    // How far to read: what the window wants, and at least to the end of the next message (or of
    // its length field, while that is not all there).
    static uint64_t readLimit(const RelayDirection& direction);
    // The next whole message to show, once all of it was read; none before, or while the filter
    // does not look.
    static std::optional<PeekWindow::Span> due(const RelayDirection& direction);

  private:
    // The next message's end, or that of its length field while the length is not all read.
    static uint64_t nextEnd(const RelayDirection& direction);
};

}  // namespace tovrin
