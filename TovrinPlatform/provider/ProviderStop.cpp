#include "TovrinPlatform/provider/ProviderStop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tovrin {

void stopProviderAndWait(ContentFilterProvider& provider, ProviderStopReason reason) {
    // Shared with the completion, which may still be unwinding when the wait below returns.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool stopped = false;
    };
    const auto state = std::make_shared<State>();
    provider.stopFilter(reason, [state] {
        std::lock_guard lock(state->mutex);
        state->stopped = true;
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->stopped; });
}

}  // namespace tovrin
