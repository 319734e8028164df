/*
 * Works out, from what one TCP DNS direction has received and already shown, how far to read and
 * when the next length-prefixed message is complete, so the window moves forward one whole message
 * at a time.
 */
#include "TovrinPlatform/live/DNSMessageWindow.h"

#include <algorithm>

#include "TovrinCore/inspection/DNSStreamFraming.h"

namespace tovrin {

uint64_t DNSMessageWindow::nextEnd(const RelayDirection& direction) {
    const uint64_t start = direction.window.shown();
    // Nothing is held past the shown bytes yet, so the next step is to read the length field.
    if (direction.received() <= start) return start + DNSStreamFraming::lengthBytes;
    const std::optional<size_t> length =
        DNSStreamFraming::framedLength(direction.held(start, direction.received()));
    // A length field that is not yet complete makes framedLength give none, so the target stays at
    // the end of that field.
    return start + length.value_or(DNSStreamFraming::lengthBytes);
}

uint64_t DNSMessageWindow::readLimit(const RelayDirection& direction) {
    if (!direction.window.filtering()) return direction.window.readLimit();
    // The max means the read never stops short of what the window itself asks for.
    return std::max(direction.window.readLimit(), nextEnd(direction));
}

std::optional<PeekWindow::Span> DNSMessageWindow::due(const RelayDirection& direction) {
    if (!direction.window.filtering()) return std::nullopt;
    const uint64_t end = nextEnd(direction);
    if (end > direction.received()) return std::nullopt;
    return PeekWindow::Span{direction.window.shown(), end};
}

}  // namespace tovrin
