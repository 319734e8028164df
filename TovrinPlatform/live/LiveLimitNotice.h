#pragma once

#include <cstdint>

namespace tovrin {

// A limit the live host reached, which may then hold for every flow or datagram that follows:
// it is told the first time it happens and then at most once per interval, with how often it
// happened since it was last told, so that a flood never becomes a flood of log lines.
class LiveLimitNotice {
  public:
    // Counts one occurrence at `now`; true when a line is due, which then reports `count()`.
    bool happened(double now, double interval) {
        ++unreported_;
        if (told_ && now - lastTold_ < interval) return false;
        told_ = true;
        lastTold_ = now;
        count_ = unreported_;
        unreported_ = 0;
        return true;
    }
    // Occurrences the due line reports: those since the line before.
    uint64_t count() const { return count_; }

  private:
    bool told_ = false;
    double lastTold_ = 0;
    uint64_t unreported_ = 0;
    uint64_t count_ = 0;
};

}  // namespace tovrin
