#include "TovrinPlatform/control/ControlPeerExecWatch.h"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "TovrinPlatform/system/BPFInstructions.h"

namespace tovrin {

namespace {

// The inode the kernel gives the initial pid namespace, whatever the machine.
constexpr ino_t initialPidNamespace = 0xEFFFFFFC;

// counters[processes[calling process]] += 1. Only when the process's last thread ends, for the exit
// tracepoint, whose second argument says so; the exec tracepoint counts every exec. The stack
// frame: the process id at -4, its slot at -8.
std::array<bpf_insn, 23> countingProgram(int processes, int counters, bool atWholeExit) {
    using namespace bpf;
    const bpf_insn first = atWholeExit ? load(BPF_DW, BPF_REG_2, BPF_REG_1, 8)  // group_dead
                                       : moveImmediate(BPF_REG_2, 1);
    return {
        first,
        skipIfZero(BPF_REG_2, 19),
        call(BPF_FUNC_get_current_pid_tgid),
        shiftRight(BPF_REG_0, 32),  // the thread group: the process
        store(BPF_W, BPF_REG_10, -4, BPF_REG_0),
        loadMap(BPF_REG_1, processes),
        loadMapHigh(),
        move(BPF_REG_2, BPF_REG_10),
        addImmediate(BPF_REG_2, -4),
        call(BPF_FUNC_map_lookup_elem),
        skipIfZero(BPF_REG_0, 10),  // not watched
        load(BPF_W, BPF_REG_1, BPF_REG_0, 0),
        store(BPF_W, BPF_REG_10, -8, BPF_REG_1),
        loadMap(BPF_REG_1, counters),
        loadMapHigh(),
        move(BPF_REG_2, BPF_REG_10),
        addImmediate(BPF_REG_2, -8),
        call(BPF_FUNC_map_lookup_elem),
        skipIfZero(BPF_REG_0, 2),
        moveImmediate(BPF_REG_1, 1),
        atomicAdd(BPF_DW, BPF_REG_0, 0, BPF_REG_1),
        moveImmediate(BPF_REG_0, 0),  // the skips land here
        exit(),
    };
}

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

uint64_t readCounter(const uint64_t* counter) {
    // Ordered after the receipt of the bytes it vouches for (the caller's read before it), also on
    // processors that may take a later load early. ThreadSanitizer models no fences (GCC warns of
    // one there), and the kernel's writes are outside what it sees anyway.
#ifndef __SANITIZE_THREAD__
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}

}  // namespace

std::shared_ptr<ControlPeerExecWatch> ControlPeerExecWatch::open(std::string& failure) {
    struct stat pidNamespace {};
    if (::stat("/proc/self/ns/pid", &pidNamespace) != 0) {
        failure = failed("the pid namespace cannot be read");
        return nullptr;
    }
    if (pidNamespace.st_ino != initialPidNamespace) {
        failure = "this process runs in a pid namespace of its own, where the kernel's process ids are not its";
        return nullptr;
    }
    std::shared_ptr<ControlPeerExecWatch> made(new ControlPeerExecWatch());
    made->processes_ = FileDescriptor(
        ::bpf_map_create(BPF_MAP_TYPE_HASH, "tovrin_peers", sizeof(uint32_t), sizeof(uint32_t), slots, nullptr));
    LIBBPF_OPTS(bpf_map_create_opts, mappable, .map_flags = BPF_F_MMAPABLE);
    made->counters_ = FileDescriptor(
        ::bpf_map_create(BPF_MAP_TYPE_ARRAY, "tovrin_execs", sizeof(uint32_t), sizeof(uint64_t), slots, &mappable));
    if (!made->processes_ || !made->counters_) {
        failure = failed("the maps cannot be made");
        return nullptr;
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    made->mappedSize_ = (slots * sizeof(uint64_t) + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, made->mappedSize_, PROT_READ, MAP_SHARED, made->counters_.get(), 0);
    if (mapped == MAP_FAILED) {
        failure = failed("the counters cannot be mapped");
        return nullptr;
    }
    made->mapped_ = static_cast<const uint64_t*>(mapped);
    constexpr std::array<const char*, 2> tracepoints{"sched_process_exec", "sched_process_exit"};
    for (size_t index = 0; index < tracepoints.size(); ++index) {
        const auto program = countingProgram(made->processes_.get(), made->counters_.get(), index == 1);
        made->programs_[index] = FileDescriptor(::bpf_prog_load(BPF_PROG_TYPE_RAW_TRACEPOINT, "tovrin_peer",
                                                                "GPL", program.data(), program.size(), nullptr));
        if (!made->programs_[index]) {
            failure = failed("the counting program cannot be loaded");
            return nullptr;
        }
        // Refused where the exit tracepoint does not say whether the whole process ended.
        made->links_[index] =
            FileDescriptor(::bpf_raw_tracepoint_open(tracepoints[index], made->programs_[index].get()));
        if (!made->links_[index]) {
            failure = failed((std::string("the counting program cannot be attached to ") + tracepoints[index]).c_str());
            return nullptr;
        }
    }
    made->freeSlots_.reserve(slots);
    for (uint32_t slot = slots; slot > 0; --slot) made->freeSlots_.push_back(slot - 1);
    return made;
}

ControlPeerExecWatch::~ControlPeerExecWatch() {
    if (mapped_ != nullptr) ::munmap(const_cast<uint64_t*>(mapped_), mappedSize_);
}

std::optional<ControlPeerExecWatch::Watch> ControlPeerExecWatch::watch(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = watched_.find(pid);
    if (found == watched_.end()) {
        if (freeSlots_.empty()) return std::nullopt;
        const uint32_t slot = freeSlots_.back();
        const auto key = static_cast<uint32_t>(pid);
        if (::bpf_map_update_elem(processes_.get(), &key, &slot, BPF_NOEXIST) != 0) return std::nullopt;
        freeSlots_.pop_back();
        found = watched_.emplace(pid, Watched{slot, 0}).first;
    }
    ++found->second.watches;
    // Read once the table names the process: every event from here on moves it.
    const uint64_t* counter = mapped_ + found->second.slot;
    return Watch(shared_from_this(), pid, counter, readCounter(counter));
}

void ControlPeerExecWatch::release(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto found = watched_.find(pid);
    if (found == watched_.end() || --found->second.watches > 0) return;
    // A program still counting for the process may reach the slot after its next owner read it:
    // that owner then closes its connection once too often, never once too few.
    const auto key = static_cast<uint32_t>(pid);
    ::bpf_map_delete_elem(processes_.get(), &key);
    freeSlots_.push_back(found->second.slot);
    watched_.erase(found);
}

size_t ControlPeerExecWatch::watchedProcesses() const {
    std::lock_guard lock(mutex_);
    return watched_.size();
}

ControlPeerExecWatch::Watch::Watch(Watch&& other) noexcept
    : owner_(std::move(other.owner_)), pid_(other.pid_), counter_(other.counter_), start_(other.start_) {}

ControlPeerExecWatch::Watch& ControlPeerExecWatch::Watch::operator=(Watch&& other) noexcept {
    if (this == &other) return *this;
    if (owner_) owner_->release(pid_);
    owner_ = std::move(other.owner_);
    pid_ = other.pid_;
    counter_ = other.counter_;
    start_ = other.start_;
    return *this;
}

ControlPeerExecWatch::Watch::~Watch() {
    if (owner_) owner_->release(pid_);
}

bool ControlPeerExecWatch::Watch::unchanged() const { return readCounter(counter_) == start_; }

}  // namespace tovrin
