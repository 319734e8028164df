#pragma once

#include <mutex>
#include <optional>

#include "TovrinPlatform/live/DatagramSource.h"

namespace tovrin {

// A datagram source for tests: the test hands it datagrams, which reach the host's handler on
// the test's thread while the source is open. Nothing waits in it: a delivery is reported before
// it returns.
class ManualDatagramSource final : public DatagramSource {
  public:
    bool open(Handler handler) override;
    void close() override;
    bool idle() const override { return true; }
    void settle(absl::AnyInvocable<void()> settled) override { settled(); }

    void failOpening() { failing_ = true; }
    bool isOpen() const;
    // False when the source is closed.
    bool deliver(const Datagram& datagram);

  private:
    mutable std::mutex mutex_;
    bool failing_ = false;
    std::optional<Handler> handler_;
};

}  // namespace tovrin
