#pragma once

#include <cstdint>

#include "TovrinFilter/FilterXPCHandler.h"
#include "TovrinPlatform/ControlSession.h"

namespace tovrin {

// One admitted connection's requests, delivered to the connection's own handler.
class FilterXPCSession final : public ControlSession {
  public:
    FilterXPCSession(FilterRuntime& runtime, Scheduler& tasks, bool mayChange, uint32_t viewer)
        : handler_(runtime, tasks, mayChange, viewer) {}

    const FilterXPCHandler& handler() const { return handler_; }

    void handle(ControlRequest request, ControlReplier reply) override {
        TovrinFilterXPC::deliver(handler_, std::move(request), std::move(reply));
    }

  private:
    FilterXPCHandler handler_;
};

}  // namespace tovrin
