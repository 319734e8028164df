#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "TovrinPlatform/live/LiveLimitNotice.h"
#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// Flows the filter dropped because it lost bytes it needed to read their name. Such a flow is
// never decided by its address as if it named nothing: a client could otherwise pass a blocked
// name by making the filter let go of its bytes. Each reason is told the first time it happens
// and then at most once per interval, with the number of flows dropped since it was last told,
// so that a flood never becomes a flood of log lines. The flow callbacks of many flows call it at
// once.
class LostBytesNotice {
  public:
    enum class Reason : uint8_t {
        evicted,  // the flow's held first bytes were let go to make room for other flows'
        window,   // what names it lies past the window of bytes the filter reads
        cap,      // it reached a bound of the filter's own reading (records, datagrams, bytes)
    };

    static constexpr double interval = 60;

    // The reason as the flow's verdict line and a replay's summary show it.
    static std::string_view name(Reason reason);

    explicit LostBytesNotice(const Logger& logger) : logger_(logger) {}

    // Counts one flow dropped for reason at `now` (seconds of uptime), and tells when due.
    void dropped(Reason reason, double now);

  private:
    static constexpr size_t reasonCount = 3;

    const Logger& logger_;
    std::mutex mutex_;
    std::array<LiveLimitNotice, reasonCount> notices_;
};

}  // namespace tovrin
