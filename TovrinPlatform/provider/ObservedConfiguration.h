#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/functional/any_invocable.h>

#include "TovrinPlatform/provider/FilterConfiguration.h"
#include "TovrinPlatform/provider/Observation.h"

namespace tovrin {

// A filter configuration that hosts keep and the filter observes: an observer is called at once
// with the current value on the observing thread, then with every new value on the thread that
// sets it, until its Observation ends. Safe to use from any thread; handlers run outside its lock,
// so a handler may read the configuration or observe again.
class ObservedConfiguration {
  public:
    using Handler = absl::AnyInvocable<void(const FilterConfiguration&)>;

    explicit ObservedConfiguration(FilterConfiguration initial = {});

    FilterConfiguration current() const;
    Observation observe(Handler handler);
    void set(FilterConfiguration configuration);
    size_t observerCount() const;

  private:
    struct Observer {
        uint64_t number;
        std::shared_ptr<Handler> handler;
    };
    struct State {
        mutable std::mutex mutex;
        FilterConfiguration configuration;
        std::vector<Observer> observers;
        uint64_t nextNumber = 0;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tovrin
