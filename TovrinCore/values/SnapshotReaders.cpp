#include "TovrinCore/values/SnapshotReaders.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tovrin {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<uint32_t> freeNumbers;  // room for every number handed out, so a return never allocates
    uint32_t nextNumber = 0;
    SnapshotReaders::Registration* first = nullptr;
};

// Never destroyed: threads may end, and cells may end, after static destruction has begun.
Registry& registry() {
    static Registry* const made = new Registry;
    return *made;
}

}  // namespace

// Its destructor runs when the thread that drew a number ends.
struct SnapshotReaderExit {
    uint32_t number;
    ~SnapshotReaderExit() { SnapshotReaders::leave(number); }
};

uint32_t SnapshotReaders::enrol() noexcept {
    Registry& shared = registry();
    uint32_t number = unnumbered;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.freeNumbers.empty()) {
            number = shared.freeNumbers.back();
            shared.freeNumbers.pop_back();
        } else if (shared.nextNumber < notYet) {
            try {
                shared.freeNumbers.reserve(size_t{shared.nextNumber} + 1);
                number = shared.nextNumber++;
            } catch (const std::bad_alloc&) {
                // Without room to give the number back, the thread reads unnumbered.
            }
        }
    }
    number_ = number;
    // Made on this thread's first pass only, which is this one: a thread enrols once.
    if (number != unnumbered) {
        thread_local SnapshotReaderExit ending{number};
    }
    return number;
}

void SnapshotReaders::leave(uint32_t number) noexcept {
    // Reads from here on (destructors of other thread-locals) go without a cache.
    number_ = unnumbered;
    Registry& shared = registry();
    std::vector<std::shared_ptr<const void>> released;
    {
        std::lock_guard lock(shared.mutex);
        for (Registration* cell = shared.first; cell != nullptr; cell = cell->next_) {
            std::shared_ptr<const void> value = cell->release_(cell->cell_, number);
            if (!value) continue;
            try {
                released.push_back(std::move(value));
            } catch (const std::bad_alloc&) {
                // Let go of it here then; `value` ends with this scope.
            }
        }
        shared.freeNumbers.push_back(number);  // reserved when the number was drawn
    }
}

SnapshotReaders::Registration::Registration(void* cell, Release release) noexcept
    : cell_(cell), release_(release) {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    next_ = shared.first;
    if (next_ != nullptr) next_->previous_ = this;
    shared.first = this;
    listed_ = true;
}

void SnapshotReaders::Registration::withdraw() noexcept {
    Registry& shared = registry();
    std::lock_guard lock(shared.mutex);
    if (!listed_) return;
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        shared.first = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
    listed_ = false;
}

}  // namespace tovrin
