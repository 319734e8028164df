/*
 * Moves the window's offsets on verdicts and on what was shown. Every addition goes through sum,
 * so an offset that would pass everything stays at everything instead of wrapping.
 */
#include "TovrinPlatform/provider/PeekWindow.h"

#include <algorithm>

namespace tovrin {

void PeekWindow::start(uint64_t peek) {
    filtering_ = peek > 0;
    endWanted_ = false;
    limit_ = sum(passed_, peek);
}

std::optional<PeekWindow::Span> PeekWindow::due(uint64_t received) const {
    // Example: with shown 10 and limit 20, received 15 gives [10, 15) and received 25 gives [10,
    // 20).
    if (!filtering_ || shown_ >= limit_ || received <= shown_) return std::nullopt;
    return Span{shown_, std::min(limit_, received)};
}

void PeekWindow::markShown(uint64_t end) {
    shown_ = std::max(shown_, end);
}

bool PeekWindow::passAndPeek(const DataVerdict::PassPeek& verdict) {
    datagramMask_ = verdict.datagramMask;
    datagramValue_ = verdict.datagramValue;
    passed_ = sum(passed_, verdict.passBytes);
    shown_ = std::max(shown_, passed_);  // bytes passed unseen are never shown
    limit_ = sum(passed_, verdict.peekBytes);
    if (verdict.peekBytes == 0 || limit_ <= shown_) filtering_ = false;
    endWanted_ = verdict.endWanted;
    return filtering_;
}

bool PeekWindow::skips(uint64_t offset, std::span<const uint8_t> datagram) {
    if (!filtering_ || datagramMask_ == 0 || offset != shown_ || passed_ != shown_) return false;
    if (!datagram.empty() && (datagram[0] & datagramMask_) == datagramValue_) return false;
    // Example: with shown and passed at 100 and limit at 150, skipping a 30-byte datagram moves
    // both to 130 and limit to 180, still wanting 50.
    const uint64_t wanted = limit_ - shown_;
    passed_ = sum(passed_, datagram.size());
    shown_ = passed_;
    limit_ = sum(passed_, wanted);
    return true;
}

}  // namespace tovrin
