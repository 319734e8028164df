#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "TovrinCore/values/SnapshotReaders.h"

namespace tovrin {

// A cell holding one immutable value, read from many threads at once on the flow path. Readers
// never wait and never retry; writers replace the value whole, by exchange or by a
// compare-exchange loop that applies a change to the newest value. A reader never sees a
// half-written value, and a value it took stays valid for as long as it holds it.
//
// Reading must scale with the cores, so a read writes nothing that another thread touches. Each
// reading thread keeps, in its own slot of the cell (one cache line), the value of the version it
// last read, behind a control block of its own. While nothing was stored since, a read is one
// load of the version, one compare-exchange and one store on the thread's own slot line, plus
// the count of the thread's own control block for a shared pointer. After a store, each reader's
// next read fetches the new value once. Whatever waiting there is falls to writers: a store waits
// for readers in the middle of a fetch before it frees the old node, and for a reader in the
// middle of using its cache before it takes that cache out.
//
// Caches must not keep old values alive: after every store the writer takes each stale cache out
// of its slot; a thread that ends drops its caches in every cell; a cell that ends frees its
// slots with it.
template <class T>
class AtomicSnapshot final {
  public:
    explicit AtomicSnapshot(T initial) : AtomicSnapshot(std::make_shared<const T>(std::move(initial))) {}
    explicit AtomicSnapshot(std::shared_ptr<const T> initial)
        : current_(new Node{std::move(initial), 1}), version_(1), registration_(this, &releaseThread) {}

    ~AtomicSnapshot() {
        // Off the list first, so that no ending thread is in a slot while the slots go.
        registration_.withdraw();
        for (auto& segment : segments_) delete segment.load(std::memory_order_acquire);
        delete current_.load(std::memory_order_acquire);
    }

    AtomicSnapshot(const AtomicSnapshot&) = delete;
    AtomicSnapshot& operator=(const AtomicSnapshot&) = delete;

    // The current value, shared: no copy of the value is made.
    std::shared_ptr<const T> load() const {
        return read([](const std::shared_ptr<const T>& value) { return value; });
    }
    // A copy of the current value, made without counting a shared pointer.
    T value() const {
        return read([](const std::shared_ptr<const T>& value) { return T(*value); });
    }

    void store(T value) { store(std::make_shared<const T>(std::move(value))); }
    void store(std::shared_ptr<const T> value) {
        auto node = std::make_unique<Node>(Node{std::move(value), 0});
        const Node* old = nullptr;
        {
            std::lock_guard lock(writers_);
            old = publish(node.release());
        }
        retire(old);
    }

    // Applies change to the newest value until no other writer got in between. change may run
    // more than once and must compute its result from its argument alone.
    template <class Change>
    void update(Change&& change) {
        std::shared_ptr<const T> current = load();
        while (true) {
            auto node = std::make_unique<Node>(Node{std::make_shared<const T>(change(T(*current))), 0});
            const Node* old = nullptr;
            {
                std::lock_guard lock(writers_);
                const Node* newest = current_.load(std::memory_order_relaxed);
                // Identity, not value: `current` is still held, so its address is not reused.
                if (newest->value.get() == current.get()) {
                    old = publish(node.release());
                } else {
                    current = newest->value;
                }
            }
            if (old != nullptr) {
                retire(old);
                return;
            }
        }
    }

  private:
    struct Node {
        std::shared_ptr<const T> value;
        uint64_t version;
    };

    // A slot's state word: `empty`; idle(v), caching version v; busy(v), its thread using the
    // cache of version v (busy(0): filling the slot); `claimed`, a writer or the ending thread
    // taking the cache out. Only the slot's thread leaves a busy state; writers wait for it.
    static constexpr uint64_t empty = 0;
    static constexpr uint64_t busyBit = 1;
    static constexpr uint64_t claimed = 2;
    static constexpr uint64_t idle(uint64_t version) { return version << 2; }
    static constexpr uint64_t busy(uint64_t version) { return version << 2 | busyBit; }
    static constexpr uint64_t filling = busy(0);

    struct alignas(64) Slot {
        std::atomic<uint64_t> state{empty};
        // Odd while the slot's thread fetches the current node.
        std::atomic<uint64_t> fetches{0};
        // Points into the value; owns a control block of this thread's own, which holds one
        // reference to the value.
        std::shared_ptr<const T> cached;
    };
    // A thread's own reference to a value. Its control block is counted by every shared load of
    // the thread; on a cache line of its own, so that no other thread's counting shares it.
    struct alignas(64) Holder {
        explicit Holder(std::shared_ptr<const T> value) : value(std::move(value)) {}
        std::shared_ptr<const T> value;
    };
    static constexpr uint32_t slotsPerSegment = 64;
    static constexpr uint32_t segmentCount = 64;
    struct Segment {
        Slot slots[slotsPerSegment];
    };

    struct Fetched {
        std::shared_ptr<const T> value;
        uint64_t version;
    };

    // Ends a thread's use of its cache.
    class EndOfUse {
      public:
        EndOfUse(Slot& slot, uint64_t version) : slot_(slot), version_(version) {}
        ~EndOfUse() { slot_.state.store(idle(version_), std::memory_order_release); }
        EndOfUse(const EndOfUse&) = delete;
        EndOfUse& operator=(const EndOfUse&) = delete;

      private:
        Slot& slot_;
        uint64_t version_;
    };

    template <class Use>
    auto read(Use use) const {
        Slot* slot = ownSlot();
        if (slot != nullptr) {
            const uint64_t version = version_.load(std::memory_order_seq_cst);
            uint64_t found = idle(version);
            if (slot->state.compare_exchange_strong(found, busy(version), std::memory_order_seq_cst,
                                                    std::memory_order_relaxed)) {
                const EndOfUse end(*slot, version);
                return use(slot->cached);
            }
            // Empty or stale: fill it. Busy (a read inside a read) or claimed: read around it.
            if ((found & (busyBit | claimed)) == 0) return use(refill(*slot, found));
        }
        return use(fetch(slot).value);
    }

    // Fetches the current value and caches it in the slot, unless a writer got to the slot first.
    std::shared_ptr<const T> refill(Slot& slot, uint64_t found) const {
        Fetched fetched = fetch(&slot);
        std::shared_ptr<const T> local;
        try {
            const auto holder = std::make_shared<const Holder>(fetched.value);
            local = std::shared_ptr<const T>(holder, holder->value.get());
        } catch (const std::bad_alloc&) {
            return fetched.value;
        }
        if (!slot.state.compare_exchange_strong(found, filling, std::memory_order_seq_cst,
                                                std::memory_order_relaxed)) {
            return local;
        }
        // The old cache is let go when this function returns, after the slot is open again.
        const std::shared_ptr<const T> previous = std::exchange(slot.cached, local);
        slot.state.store(idle(fetched.version), std::memory_order_seq_cst);
        // A store that published after the fetch may have looked at the slot before it was
        // filled; then this thread takes its stale cache out itself.
        if (version_.load(std::memory_order_seq_cst) != fetched.version) {
            const std::shared_ptr<const T> dropped = take(slot, idle(fetched.version));
        }
        return local;
    }

    Fetched fetch(Slot* slot) const {
        std::atomic<uint64_t>& guard = slot != nullptr ? slot->fetches : unslottedFetches_;
        guard.fetch_add(1, std::memory_order_seq_cst);
        const Node* node = current_.load(std::memory_order_seq_cst);
        Fetched fetched{node->value, node->version};
        if (slot != nullptr) {
            guard.fetch_add(1, std::memory_order_release);
        } else {
            guard.fetch_sub(1, std::memory_order_release);
        }
        return fetched;
    }

    // This thread's slot; none for a thread without a number or beyond the slots, or when memory
    // for the slots runs out. Such threads read around the caches.
    Slot* ownSlot() const {
        const uint32_t thread = SnapshotReaders::thisThread();
        if (thread >= segmentCount * slotsPerSegment) return nullptr;
        std::atomic<Segment*>& place = segments_[thread / slotsPerSegment];
        Segment* segment = place.load(std::memory_order_acquire);
        if (segment == nullptr) {
            auto* made = new (std::nothrow) Segment;
            if (made == nullptr) return nullptr;
            if (place.compare_exchange_strong(segment, made, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                segment = made;
            } else {
                delete made;
            }
        }
        return &segment->slots[thread % slotsPerSegment];
    }

    // Takes the cache out of a slot still in the expected idle state; none otherwise.
    static std::shared_ptr<const T> take(Slot& slot, uint64_t expected) noexcept {
        if (!slot.state.compare_exchange_strong(expected, claimed, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            return nullptr;
        }
        std::shared_ptr<const T> taken = std::move(slot.cached);
        slot.state.store(empty, std::memory_order_release);
        return taken;
    }

    // Under `writers_`. The version goes first: a reader that sees it leaves its cache and
    // fetches, and one that fetches the new node has seen the version too.
    const Node* publish(Node* node) {
        node->version = current_.load(std::memory_order_relaxed)->version + 1;
        version_.store(node->version, std::memory_order_seq_cst);
        return current_.exchange(node, std::memory_order_seq_cst);
    }

    // Frees the replaced node once no reader is fetching it, and takes stale caches out of the
    // slots. Outside `writers_`, so that other writers do not wait for the scan.
    void retire(const Node* old) {
        const uint64_t latest = version_.load(std::memory_order_seq_cst);
        for (auto& place : segments_) {
            Segment* segment = place.load(std::memory_order_acquire);
            if (segment == nullptr) continue;
            for (Slot& slot : segment->slots) {
                awaitFetch(slot.fetches);
                dropStale(slot, latest);
            }
        }
        for (int spin = 0; unslottedFetches_.load(std::memory_order_seq_cst) != 0; ++spin) {
            if (spin > 64) std::this_thread::yield();
        }
        delete old;
    }

    static void awaitFetch(const std::atomic<uint64_t>& fetches) {
        const uint64_t seen = fetches.load(std::memory_order_seq_cst);
        if ((seen & 1) == 0) return;
        for (int spin = 0; fetches.load(std::memory_order_acquire) == seen; ++spin) {
            if (spin > 64) std::this_thread::yield();
        }
    }

    // A reader's busy spell is a few instructions (a copy for value()), and once this store's
    // version is out its next read cannot make the stale cache busy again, so the wait is short.
    static void dropStale(Slot& slot, uint64_t latest) {
        uint64_t state = slot.state.load(std::memory_order_seq_cst);
        for (int spin = 0; state != empty && state != claimed && (state >> 2) < latest; ++spin) {
            if ((state & busyBit) != 0) {
                if (spin > 64) std::this_thread::yield();
                state = slot.state.load(std::memory_order_seq_cst);
            } else if (slot.state.compare_exchange_weak(state, claimed, std::memory_order_seq_cst)) {
                const std::shared_ptr<const T> dropped = std::move(slot.cached);
                slot.state.store(empty, std::memory_order_release);
                return;
            }
        }
    }

    // Called for a thread that ends: takes out what it cached here.
    static std::shared_ptr<const void> releaseThread(void* cell, uint32_t thread) noexcept {
        const auto& self = *static_cast<const AtomicSnapshot*>(cell);
        if (thread >= segmentCount * slotsPerSegment) return nullptr;
        Segment* segment = self.segments_[thread / slotsPerSegment].load(std::memory_order_acquire);
        if (segment == nullptr) return nullptr;
        Slot& slot = segment->slots[thread % slotsPerSegment];
        const uint64_t state = slot.state.load(std::memory_order_acquire);
        if (state == empty || (state & (busyBit | claimed)) != 0) return nullptr;
        return take(slot, state);
    }

    std::atomic<const Node*> current_;
    std::atomic<uint64_t> version_;
    mutable std::atomic<Segment*> segments_[segmentCount] = {};
    mutable std::atomic<uint64_t> unslottedFetches_{0};
    std::mutex writers_;
    SnapshotReaders::Registration registration_;
};

}  // namespace tovrin
