#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "TovrinCore/ControlValue.h"

namespace tovrin {

// The reply of one request, sent exactly once: the first call sends the values and later calls do
// nothing; a replier let go without being called sends "not answered", so a client learns of a
// request the filter dropped instead of waiting for it. Move-only; callable from any thread.
class ControlReplier {
  public:
    // Takes the values, or none for "not answered".
    using Sender = absl::AnyInvocable<void(std::optional<std::vector<ControlValue>>)>;

    explicit ControlReplier(Sender sender) : sender_(std::move(sender)) {}
    // A moved-from replier is empty, so it sends nothing when it goes.
    ControlReplier(ControlReplier&& other) noexcept : sender_(std::exchange(other.sender_, nullptr)) {}
    ControlReplier& operator=(ControlReplier&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            sender_ = std::exchange(other.sender_, nullptr);
        }
        return *this;
    }
    ControlReplier(const ControlReplier&) = delete;
    ControlReplier& operator=(const ControlReplier&) = delete;
    ~ControlReplier() { finish(std::nullopt); }

    void operator()(std::vector<ControlValue> values) { finish(std::move(values)); }
    bool hasReplied() const { return !sender_; }

  private:
    void finish(std::optional<std::vector<ControlValue>> values) {
        if (!sender_) return;
        Sender sender = std::exchange(sender_, nullptr);
        sender(std::move(values));
    }

    Sender sender_;
};

}  // namespace tovrin
