#pragma once

#include <absl/functional/any_invocable.h>

namespace tovrin {

// Keeps an observation alive: while the value lives its handler is called; destroying it (or
// cancel) ends the observation. Move-only.
class Observation {
  public:
    Observation() = default;
    explicit Observation(absl::AnyInvocable<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Observation() { cancel(); }
    Observation(Observation&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }

    void cancel() {
        if (cancel_) {
            auto ending = std::move(cancel_);
            cancel_ = nullptr;
            ending();
        }
    }

  private:
    absl::AnyInvocable<void()> cancel_;
};

}  // namespace tovrin
