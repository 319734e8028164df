#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "TovrinPlatform/provider/DataVerdict.h"

namespace tovrin {

// Where the filter's look at one direction of a flow stands, in offsets of the direction's
// byte stream: it has seen the bytes before `shown`, let those before `passed` go on, and wants
// to see those before `limit`. Bytes it let pass before seeing them are never shown; a direction
// it no longer filters passes whole.
class PeekWindow {
  public:
    static constexpr uint64_t everything = std::numeric_limits<uint64_t>::max();
    // An offset `b` bytes after `a`: a filter that asks to see everything must not wrap it around.
    static uint64_t sum(uint64_t a, uint64_t b) { return a > everything - b ? everything : a + b; }

    // The bytes to show next: [begin, end).
    struct Span {
        uint64_t begin = 0;
        uint64_t end = 0;
    };

    bool filtering() const { return filtering_; }
    // The direction's end is told to the filter: it looks at the direction, or let it pass unseen
    // asking to hear of its end.
    bool hearsEnd() const { return filtering_ || endWanted_; }
    uint64_t shown() const { return shown_; }
    uint64_t limit() const { return limit_; }
    // Bytes before this offset may go on to the other side.
    uint64_t passLimit() const { return filtering_ ? passed_ : everything; }
    // Bytes before this offset are worth reading now: those the filter wants to see or let pass.
    uint64_t readLimit() const { return filtering_ ? std::max(passed_, limit_) : everything; }

    // A new-flow verdict: the filter wants to see the first `peek` bytes (none: it passes unseen).
    void start(uint64_t peek);
    // From now on the direction passes unseen, and its end is not told.
    void stop() {
        filtering_ = false;
        endWanted_ = false;
    }

    // Of the bytes before `received`, those to show now; none when the filter waits for none of them.
    std::optional<Span> due(uint64_t received) const;
    void markShown(uint64_t end);
    // A data verdict: `passBytes` more bytes go on, then the filter wants to see `peekBytes` more;
    // of the datagrams from now on only those whose first byte masked with datagramMask equals
    // datagramValue (every one for a mask of 0). False when it wants nothing new, so the direction
    // passes unseen from now on; with endWanted its end is still told (hearsEnd).
    bool passAndPeek(const DataVerdict::PassPeek& verdict);

    // A datagram at offset that the filter does not want to see passes unseen: true, with the
    // window moved past it wanting as many bytes after it as before, when the direction filters
    // only some datagrams, this one is not among them (an empty one never is) and it is the next
    // the window would show; false, changing nothing, otherwise.
    bool skips(uint64_t offset, std::span<const uint8_t> datagram);

  private:
    bool filtering_ = false;
    bool endWanted_ = false;
    uint64_t passed_ = 0;
    uint64_t shown_ = 0;
    uint64_t limit_ = 0;
    uint8_t datagramMask_ = 0;
    uint8_t datagramValue_ = 0;
};

}  // namespace tovrin
