#include "TovrinPlatform/provider/PeekWindow.h"

#include <algorithm>

namespace tovrin {

void PeekWindow::start(uint64_t peek) {
    filtering_ = peek > 0;
    limit_ = sum(passed_, peek);
}

std::optional<PeekWindow::Span> PeekWindow::due(uint64_t received) const {
    if (!filtering_ || shown_ >= limit_ || received <= shown_) return std::nullopt;
    return Span{shown_, std::min(limit_, received)};
}

void PeekWindow::markShown(uint64_t end) {
    shown_ = std::max(shown_, end);
}

bool PeekWindow::passAndPeek(uint64_t pass, uint64_t peek) {
    passed_ = sum(passed_, pass);
    shown_ = std::max(shown_, passed_);  // bytes passed unseen are never shown
    limit_ = sum(passed_, peek);
    if (peek == 0 || limit_ <= shown_) filtering_ = false;
    return filtering_;
}

}  // namespace tovrin
