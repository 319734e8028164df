/*
 * Keeps the configuration and its observers in one State behind a mutex. observe and set copy what
 * they need under the lock and call handlers only after releasing it. Each observer gets a number
 * from a counter, so its Observation erases exactly that entry. The Observation holds the State
 * weakly, so ending it once the State is gone does nothing.
 */
#include "TovrinPlatform/provider/ObservedConfiguration.h"

#include <algorithm>

namespace tovrin {

ObservedConfiguration::ObservedConfiguration(FilterConfiguration initial)
    : state_(std::make_shared<State>()) {
    state_->configuration = std::move(initial);
}

FilterConfiguration ObservedConfiguration::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->configuration;
}

Observation ObservedConfiguration::observe(Handler handler) {
    // Shared so that set can copy the handlers under the lock and call them after it. A handler
    // whose Observation ends after that copy may still be called once.
    auto shared = std::make_shared<Handler>(std::move(handler));
    uint64_t number = 0;
    FilterConfiguration now;
    {
        std::lock_guard lock(state_->mutex);
        number = state_->nextNumber++;
        state_->observers.push_back(Observer{number, shared});
        now = state_->configuration;
    }
    (*shared)(now);
    // The observation may outlive this value (a provider kept after its host went away): it holds
    // the state weakly.
    return Observation([weak = std::weak_ptr<State>(state_), number] {
        if (std::shared_ptr<State> state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->observers,
                          [&](const Observer& observer) { return observer.number == number; });
        }
    });
}

void ObservedConfiguration::set(FilterConfiguration configuration) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(state_->mutex);
        state_->configuration = configuration;
        for (const Observer& observer : state_->observers) handlers.push_back(observer.handler);
    }
    for (const auto& handler : handlers) (*handler)(configuration);
}

size_t ObservedConfiguration::observerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->observers.size();
}

}  // namespace tovrin
