/*
 * Gives each lost-bytes reason a short name and a log explanation, and rate-limits the error line
 * separately for each reason.
 */
#include "TovrinFilter/LostBytesNotice.h"

namespace tovrin {

namespace {

// What the line says of the flows it counts.
std::string_view explanation(LostBytesNotice::Reason reason) {
    switch (reason) {
        case LostBytesNotice::Reason::evicted:
            return "their held first bytes were let go to make room for other flows'";
        case LostBytesNotice::Reason::window:
            return "their server name lay past the window of bytes the filter reads";
        case LostBytesNotice::Reason::cap:
            return "they reached a bound of the filter's reading before their server name";
    }
    // Reached only for a value outside the enum's three cases.
    return "";
}

}  // namespace

std::string_view LostBytesNotice::name(Reason reason) {
    switch (reason) {
        case Reason::evicted:
            return "evicted";
        case Reason::window:
            return "window";
        case Reason::cap:
            return "cap";
    }
    // Reached only for a value outside the enum's three cases.
    return "";
}

void LostBytesNotice::dropped(Reason reason, double now) {
    uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // The enum's values 0 to 2 index the three notices, so each reason keeps its own count and
        // interval.
        LiveLimitNotice& notice = notices_[static_cast<size_t>(reason)];
        if (!notice.happened(now, interval)) return;
        count = notice.count();
    }
    // Logged after the lock is let go, so concurrent callers wait on each other only for the
    // counting, not for the write.
    logger_.error("%{public}ld flows dropped unread: %{public}s", static_cast<int64_t>(count),
                  explanation(reason));
}

}  // namespace tovrin
