#pragma once

#include <memory>
#include <mutex>

#include "TovrinPlatform/live/DatagramSource.h"
#include "TovrinPlatform/live/DatagramTap.h"
#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// The datagrams of the current network namespace, read through a packet socket (DatagramTap).
class TapDatagramSource final : public DatagramSource {
  public:
    explicit TapDatagramSource(const Logger& logger) : logger_(logger) {}

    bool open(Handler handler) override;
    void close() override;
    bool idle() const override;
    void settle(absl::AnyInvocable<void()> settled) override;

  private:
    const Logger& logger_;
    mutable std::mutex mutex_;
    std::unique_ptr<DatagramTap> tap_;
};

}  // namespace tovrin
