#pragma once

#include <cstdint>

#include "TovrinFilter/FilterXPCHandler.h"
#include "TovrinPlatform/control/ControlSession.h"

namespace tovrin {

// One admitted connection's requests, delivered to the connection's own handler.
class FilterXPCSession final : public ControlSession {
  public:
    // Room for every request of a client that may change nothing: those that read carry a few
    // numbers (under 60 bytes); the rest keeps a small refused change answered as before.
    static constexpr uint32_t largestRequestWithoutChanges = 4096;

    FilterXPCSession(FilterRuntime& runtime, Scheduler& tasks, bool mayChange, uint32_t viewer)
        : handler_(runtime, tasks, mayChange, viewer), mayChange_(mayChange) {}

    const FilterXPCHandler& handler() const { return handler_; }

    void handle(ControlRequest request, ControlReplier reply) override {
        TovrinFilterXPC::deliver(handler_, std::move(request), std::move(reply));
    }

    uint32_t largestRequest() const override {
        return mayChange_ ? ControlWire::maximumBodySize : largestRequestWithoutChanges;
    }

    // Administrators are those who may change settings.
    bool isAdministrator() const override { return mayChange_; }

  private:
    FilterXPCHandler handler_;
    const bool mayChange_;
};

}  // namespace tovrin
