#pragma once

#include <cstdint>
#include <memory>

namespace tovrin {

// The threads that read snapshot cells, and the cells they read. A reading thread gets a small
// number on its first read, which picks its cache slot in every cell and goes back to the pool
// when the thread ends. Every live cell is listed, so that an ending thread can take what it
// cached out of each one: a thread that has ended keeps no value alive.
class SnapshotReaders final {
  public:
    // The number of a thread that has none: one that could not get one, or whose end has begun.
    static constexpr uint32_t unnumbered = UINT32_MAX;

    // This thread's number, drawn on its first call. One thread-local load after that.
    static uint32_t thisThread() noexcept {
        const uint32_t number = number_;
        return number == notYet ? enrol() : number;
    }

    // A cell's place in the list of live cells, for as long as the cell lives. `release` takes
    // what the given thread cached in the cell out of it and hands it back, to be let go after
    // the list is unlocked (letting go of a value may end another cell).
    class Registration {
      public:
        using Release = std::shared_ptr<const void> (*)(void* cell, uint32_t thread) noexcept;

        Registration(void* cell, Release release) noexcept;
        ~Registration() { withdraw(); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        // Leaves the list; an ending thread is then no longer looking at the cell. A cell calls
        // this first thing when it ends, before it frees its slots.
        void withdraw() noexcept;

      private:
        friend class SnapshotReaders;

        void* cell_;
        Release release_;
        Registration* previous_ = nullptr;
        Registration* next_ = nullptr;
        bool listed_ = false;
    };

  private:
    static constexpr uint32_t notYet = UINT32_MAX - 1;

    static uint32_t enrol() noexcept;
    static void leave(uint32_t number) noexcept;

    friend struct SnapshotReaderExit;

    static inline thread_local constinit uint32_t number_ = notYet;
};

}  // namespace tovrin
