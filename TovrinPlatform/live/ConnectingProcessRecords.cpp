/*
 * Records in the kernel which process last connected or sent on each socket, so user space can
 * later ask by socket cookie. The constructor finds the cgroup v2 mount and makes an LRU hash map
 * from cookie to a 16-byte record. It then loads one program per hook and links it to that cgroup,
 * and each run writes the caller's pid, user and boot time under its socket's cookie. Any failing
 * step sets failure_ and releases everything made, so find then answers none.
 */
#include "TovrinPlatform/live/ConnectingProcessRecords.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TovrinPlatform/system/BPFInstructions.h"

namespace tovrin {

namespace {

// The record as the program writes it: the map's value.
struct StoredRecord {
    uint32_t pid;
    uint32_t userID;
    uint64_t bootNanoseconds;
};
// The program stores the pid at -24, the user at -20 and the time at -16, so this layout must be
// exactly those 16 bytes with no padding.
static_assert(sizeof(StoredRecord) == 16);

// records[cookie of the socket] = {calling process, its user, now}; then lets the call go on.
// The stack frame: the key at -8, the record at -24 (pid, user, time).
std::array<bpf_insn, 21> recordingProgram(int map) {
    using namespace bpf;
    // Helpers return in R0 and clobber R1 to R5, so each result is stored to the frame before the
    // next call.
    return {
        move(BPF_REG_6, BPF_REG_1),  // the call's context
        move(BPF_REG_1, BPF_REG_6),
        call(BPF_FUNC_get_socket_cookie),
        store(BPF_DW, BPF_REG_10, -8, BPF_REG_0),
        call(BPF_FUNC_get_current_pid_tgid),
        shiftRight(BPF_REG_0, 32),  // the thread group: the process
        store(BPF_W, BPF_REG_10, -24, BPF_REG_0),
        call(BPF_FUNC_get_current_uid_gid),
        store(BPF_W, BPF_REG_10, -20, BPF_REG_0),  // the low half: the user
        call(BPF_FUNC_ktime_get_boot_ns),
        store(BPF_DW, BPF_REG_10, -16, BPF_REG_0),
        loadMap(BPF_REG_1, map),
        loadMapHigh(),
        move(BPF_REG_2, BPF_REG_10),
        addImmediate(BPF_REG_2, -8),
        move(BPF_REG_3, BPF_REG_10),
        addImmediate(BPF_REG_3, -24),
        moveImmediate(BPF_REG_4, BPF_ANY),
        call(BPF_FUNC_map_update_elem),
        moveImmediate(BPF_REG_0, 1),  // the call proceeds
        exit(),
    };
}

// Where the cgroup v2 hierarchy is mounted (the whole of it, or this cgroup namespace's part).
std::string cgroupRoot() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // ... mount-point ... - type source options
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") continue;
        std::istringstream fields(line.substr(0, separator));
        std::string field, mountPoint;
        for (int index = 0; index < 5 && fields >> field; ++index) {
            if (index == 4) mountPoint = field;
        }
        if (!mountPoint.empty()) return mountPoint;
    }
    return {};
}

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

ConnectingProcessRecords::ConnectingProcessRecords() {
    const std::string root = cgroupRoot();
    if (root.empty()) {
        failure_ = "no cgroup v2 hierarchy is mounted";
        return;
    }
    const FileDescriptor cgroup(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup) {
        failure_ = failed(("cannot open " + root).c_str());
        return;
    }
    // Being LRU, the map drops its least recently used entries once it holds capacity cookies.
    map_ = FileDescriptor(::bpf_map_create(BPF_MAP_TYPE_LRU_HASH, "tovrin_owners", sizeof(uint64_t),
                                           sizeof(StoredRecord), capacity, nullptr));
    if (!map_) {
        failure_ = failed("the record map cannot be made");
        return;
    }
    const auto program = recordingProgram(map_.get());
    constexpr std::array<bpf_attach_type, hooks> attachments{
        BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG};
    for (int index = 0; index < hooks; ++index) {
        // Each program is loaded with its hook's attach type, which the kernel checks when it is
        // linked.
        LIBBPF_OPTS(bpf_prog_load_opts, options, .expected_attach_type = attachments[index]);
        programs_[index] = FileDescriptor(::bpf_prog_load(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, "tovrin_owner",
                                                          "GPL", program.data(), program.size(), &options));
        if (!programs_[index]) {
            failure_ = failed("the recording program cannot be loaded");
            break;
        }
        links_[index] = FileDescriptor(
            ::bpf_link_create(programs_[index].get(), cgroup.get(), attachments[index], nullptr));
        if (!links_[index]) {
            failure_ = failed(("the recording program cannot be attached to " + root).c_str());
            break;
        }
    }
    // Links go first, so the programs are detached before they and the map are closed.
    if (failure_.empty()) return;
    for (FileDescriptor& link : links_) link = FileDescriptor();
    for (FileDescriptor& loaded : programs_) loaded = FileDescriptor();
    map_ = FileDescriptor();
}

std::optional<ConnectingProcessRecords::Record> ConnectingProcessRecords::find(uint64_t socketCookie) const {
    if (!map_) return std::nullopt;
    StoredRecord stored{};
    // A socket never seen by the programs, or one whose entry was evicted, gives none.
    if (::bpf_map_lookup_elem(map_.get(), &socketCookie, &stored) != 0) return std::nullopt;
    return Record{stored.pid, stored.userID, stored.bootNanoseconds};
}

}  // namespace tovrin
