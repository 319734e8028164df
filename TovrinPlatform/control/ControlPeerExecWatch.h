#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// Counts, for each watched process, the programs it ran and its end, as the kernel reports them,
// so that a control connection confirms before each request that its checked process still runs
// the checked program by reading one counter from memory, without a system call.
//
// Two small BPF programs run on the scheduler's tracepoints: at every exec (sched_process_exec)
// and at the end of a process's last thread (sched_process_exit, group_dead), each looks up the
// calling process in a table of watched processes (process id -> slot) and adds one to the slot's
// counter, in an array this process maps read-only. The kernel runs the exec tracepoint after the
// new program replaced the old one and before its first instruction, and the exit tracepoint
// before the process's id can be handed out again, so the counter changed before the new program,
// or a newer process with that id, could send any byte: a counter read after the bytes were
// received that still shows its value from the watch's start proves they came from the process
// that was watched, running the program it ran then.
//
// Slots are bounded (one for each process with connections open or under check, shared by its
// connections, more than the listener's places allow); a process that finds none free is not held,
// and its connection is refused. Process ids are the kernel's own, so the watch works only where this process
// lives in the initial pid namespace; it needs CAP_BPF and CAP_PERFMON (root) and a kernel whose
// exit tracepoint says whether the whole process ended. open says why it cannot watch.
class ControlPeerExecWatch : public std::enable_shared_from_this<ControlPeerExecWatch> {
  public:
    static constexpr uint32_t slots = 256;

    // One watched process, until this goes.
    class Watch {
      public:
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        ~Watch();

        // Whether the process neither ran another program nor ended since it was watched. Called
        // after the bytes it vouches for were received.
        bool unchanged() const;

      private:
        friend class ControlPeerExecWatch;
        Watch(std::shared_ptr<ControlPeerExecWatch> owner, pid_t pid, const uint64_t* counter, uint64_t start)
            : owner_(std::move(owner)), pid_(pid), counter_(counter), start_(start) {}

        std::shared_ptr<ControlPeerExecWatch> owner_;  // none once moved from
        pid_t pid_;
        const uint64_t* counter_;
        uint64_t start_;
    };

    // Loads and attaches the programs; none, with `failure` saying why, when they cannot be.
    static std::shared_ptr<ControlPeerExecWatch> open(std::string& failure);
    ~ControlPeerExecWatch();
    ControlPeerExecWatch(const ControlPeerExecWatch&) = delete;
    ControlPeerExecWatch& operator=(const ControlPeerExecWatch&) = delete;

    // Starts watching the process `pid`; its events from here on are counted. None when every
    // slot is taken or the table refuses it. The caller confirms afterwards that the process it
    // means still has the id (its pidfd alive), and reads what it checks of it only then.
    std::optional<Watch> watch(pid_t pid);

    // Slots in use, for tests.
    size_t watchedProcesses() const;

  private:
    struct Watched {
        uint32_t slot;
        uint32_t watches;
    };

    ControlPeerExecWatch() = default;
    void release(pid_t pid);

    FileDescriptor processes_;  // process id -> slot
    FileDescriptor counters_;   // slot -> events counted, mapped below
    FileDescriptor programs_[2];
    FileDescriptor links_[2];
    const uint64_t* mapped_ = nullptr;
    size_t mappedSize_ = 0;

    mutable std::mutex mutex_;
    std::unordered_map<pid_t, Watched> watched_;
    std::vector<uint32_t> freeSlots_;
};

}  // namespace tovrin
