#include "TovrinPlatform/live/SocketOwnerLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

namespace {

// An address in the diagnostics' four words, in network byte order.
void put(const IPAddress& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    const NetworkEndpoint::Host host = NetworkEndpoint::of(address, 0).host;
    if (const auto* v4 = std::get_if<NetworkEndpoint::IPv4>(&host)) std::memcpy(words, v4->data(), v4->size());
    if (const auto* v6 = std::get_if<NetworkEndpoint::IPv6>(&host)) std::memcpy(words, v6->data(), v6->size());
}

// The timer the socket diagnostics name for a connection in time-wait.
constexpr uint8_t timeWaitTimer = 3;

std::optional<uint32_t> processID(const char* name) {
    uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    auto [stop, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || stop != end || pid == 0) return std::nullopt;
    return pid;
}

// What descriptor `number` of a process holds, read from its descriptor folder `folder`: a socket's
// inode, Descriptors::notSocket, or Descriptors::absent when there is no such descriptor.
template <class Descriptors>
uint64_t descriptorInode(int folder, size_t number) {
    std::array<char, 24> name{};
    std::to_chars(name.data(), name.data() + name.size() - 1, number);
    std::array<char, 64> target;
    const ssize_t length = ::readlinkat(folder, name.data(), target.data(), target.size());
    if (length < 0) return Descriptors::absent;
    const std::string_view text(target.data(), static_cast<size_t>(length));
    constexpr std::string_view prefix = "socket:[";
    if (!text.starts_with(prefix) || !text.ends_with(']')) return Descriptors::notSocket;
    uint64_t inode = 0;
    const auto [end, error] =
        std::from_chars(text.data() + prefix.size(), text.data() + text.size() - 1, inode);
    if (error != std::errc() || end != text.data() + text.size() - 1 || inode == 0)
        return Descriptors::notSocket;
    return inode;
}

// The entries of the folder open as `folder`, from its start, through a descriptor of their own.
DIR* listing(int folder) {
    const int copy = ::dup(folder);
    if (copy < 0) return nullptr;
    DIR* entries = ::fdopendir(copy);
    if (!entries) {
        ::close(copy);
        return nullptr;
    }
    ::rewinddir(entries);  // the copy shares its offset with `folder`
    return entries;
}

}  // namespace

SocketOwnerLookup::SocketOwnerLookup(const ProcessInfo& processes, const ConnectingProcessRecords* records)
    : processes_(processes),
      records_(records),
      netlink_(NETLINK_SOCK_DIAG),
      proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<SocketOwner> SocketOwnerLookup::owner(const Connection& connection) const {
    const auto found = socket(connection);
    if (!found) return std::nullopt;
    const auto record = records_ && found->cookie != 0 ? records_->find(found->cookie) : std::nullopt;
    SocketOwner owner{found->userID, std::nullopt};
    if (found->lingering) {
        // The kernel kept no user for it; the one of the process that connected it is all there is.
        if (!record) return std::nullopt;
        owner.user = record->userID;
    }
    if (record) owner.process = recordedOwner(*record);
    if (!owner.process) {
        if (const auto pid = processHolding(*found)) owner.process = processes_.auditToken(*pid);
    }
    return owner;
}

std::optional<SocketOwnerLookup::Socket> SocketOwnerLookup::socket(const Connection& connection) const {
    const auto local = connection.local.address();
    const auto remote = connection.remote.address();
    if (!local || !remote || local->family() != remote->family()) return std::nullopt;
    if (connection.protocol != IPPROTO_TCP && connection.protocol != IPPROTO_UDP) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = local->isV4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = connection.protocol;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // TCP is looked up as the socket sees itself; UDP as an arriving datagram, from the remote end.
    const bool fromRemote = connection.protocol == IPPROTO_UDP;
    const auto& source = fromRemote ? connection.remote : connection.local;
    const auto& destination = fromRemote ? connection.local : connection.remote;
    put(fromRemote ? *remote : *local, message.request.id.idiag_src);
    put(fromRemote ? *local : *remote, message.request.id.idiag_dst);
    message.request.id.idiag_sport = htons(source.port);
    message.request.id.idiag_dport = htons(destination.port);

    std::optional<Socket> socket;
    netlink_.ask(message.header, [&](const nlmsghdr& reply) {
        // An error (no such socket) or a reply too short to read.
        if (reply.nlmsg_type != SOCK_DIAG_BY_FAMILY || reply.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&reply));
        // A lookup may settle for a listening or unconnected socket on the port; only one bound to
        // the connection's own local port is its socket.
        if (ntohs(found->id.idiag_sport) != connection.local.port) return;
        const uint64_t cookie = uint64_t{found->id.idiag_cookie[1]} << 32 | found->id.idiag_cookie[0];
        // A closed socket has no inode; one the kernel keeps only until the connection's end runs
        // on the time-wait timer, and its reply names user 0 whoever made it.
        const bool lingering = found->idiag_inode == 0 && found->idiag_timer == timeWaitTimer;
        socket = Socket{found->idiag_inode, lingering ? 0 : found->idiag_uid, cookie, lingering};
    });
    return socket;
}

bool SocketOwnerLookup::wasRunningAt(const AuditToken::Bytes& token, uint64_t bootNanoseconds) {
    // The token holds the low 32 bits of the start time in clock ticks since boot; compared as a
    // difference, they stay in order across their wrap.
    static const uint64_t nanosecondsPerTick = 1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    const auto started = AuditToken::word(token, AuditToken::processVersionWord);
    const auto at = static_cast<uint32_t>(bootNanoseconds / nanosecondsPerTick);
    return started && static_cast<int32_t>(at - *started) >= 0;
}

std::optional<AuditToken::Bytes> SocketOwnerLookup::recordedOwner(
    const ConnectingProcessRecords::Record& record) const {
    auto token = processes_.auditToken(record.pid);
    if (!token || !wasRunningAt(*token, record.bootNanoseconds)) return std::nullopt;
    return token;
}

std::optional<int> SocketOwnerLookup::searchProcess(int proc, uint32_t pid, uint64_t inode) const {
    const std::string path = std::to_string(pid) + "/fd";
    const FileDescriptor folder(::openat(proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (const auto gone = descriptors_.find(pid); gone != descriptors_.end()) {
            recordedDescriptors_ -= gone->second.inodes.size();
            descriptors_.erase(gone);
        }
        return std::nullopt;
    }
    if (recordedDescriptors_ >= maximumRecorded ||
        (descriptors_.size() >= maximumProcesses && !descriptors_.contains(pid))) {
        descriptors_.clear();
        recordedDescriptors_ = 0;
    }
    if (holders_.size() >= maximumSockets) holders_.clear();
    Descriptors& record = descriptors_[pid];
    std::vector<uint64_t>& inodes = record.inodes;
    absl::flat_hash_set<size_t> read;
    // Reads one descriptor and remembers what it holds; true when it holds the socket.
    auto holds = [&](size_t number) {
        const uint64_t held = descriptorInode<Descriptors>(folder.get(), number);
        read.insert(number);
        const bool socket = held != Descriptors::absent && held != Descriptors::notSocket;
        if (socket) holders_[held] = {pid, static_cast<int>(number)};
        // Free numbers past the last descriptor are not remembered: they are tried anyway.
        if (number >= maximumDescriptor || (number >= inodes.size() && held == Descriptors::absent))
            return held == inode;
        for (size_t between = inodes.size(); between < number; ++between) record.free.insert(between);
        if (number >= inodes.size()) {
            recordedDescriptors_ += number + 1 - inodes.size();
            inodes.resize(number + 1, Descriptors::absent);
        }
        inodes[number] = held;
        if (held == Descriptors::absent) {
            record.free.insert(number);
        } else {
            record.free.erase(number);
        }
        std::erase_if(record.newest, [&](const auto& entry) { return entry.second == number; });
        if (socket && (record.newest.size() < Descriptors::newestKept || held > record.newest.back().first)) {
            record.newest.insert(std::upper_bound(record.newest.begin(), record.newest.end(),
                                                  std::pair{held, number}, std::greater<>()),
                                 {held, number});
            if (record.newest.size() > Descriptors::newestKept) record.newest.pop_back();
        }
        return held == inode;
    };

    if (!inodes.empty()) {
        // A new socket takes the lowest free descriptor number: either one seen free (past the
        // last descriptor every number is free) or that of a socket closed since, most likely one
        // of the newest, which are the short-lived ones. The two are tried in turn.
        constexpr size_t lowestFree = 8;
        std::vector<size_t> free;
        for (auto number = record.free.begin(); number != record.free.end() && free.size() < lowestFree;
             ++number)
            free.push_back(*number);
        for (size_t number = inodes.size(); free.size() < lowestFree; ++number) free.push_back(number);
        const auto newest = record.newest;  // holds() changes the record's
        for (size_t index = 0; index < std::max(free.size(), newest.size()); ++index) {
            if (index < newest.size() && holds(newest[index].second))
                return static_cast<int>(newest[index].second);
            if (index < free.size() && holds(free[index])) return static_cast<int>(free[index]);
        }
        // The other sockets, newest first.
        std::vector<std::pair<uint64_t, size_t>> sockets;
        for (size_t number = 0; number < inodes.size(); ++number) {
            if (inodes[number] != Descriptors::absent && inodes[number] != Descriptors::notSocket &&
                !read.contains(number))
                sockets.emplace_back(inodes[number], number);
        }
        std::sort(sockets.begin(), sockets.end(), std::greater<>());
        for (const auto& [previous, number] : sockets) {
            if (holds(number)) return static_cast<int>(number);
        }
    }

    // Every descriptor not read yet, from the folder's listing; the first look at a process reads
    // them all, so that the next search knows its descriptors.
    const bool first = inodes.empty();
    DIR* entries = listing(folder.get());
    if (!entries) return std::nullopt;
    std::optional<int> found;
    while (const dirent* entry = ::readdir(entries)) {
        size_t number = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        const auto [stop, error] = std::from_chars(entry->d_name, end, number);
        if (error != std::errc() || stop != end) continue;
        if (read.contains(number)) continue;
        if (holds(number)) {
            found = static_cast<int>(number);
            if (!first) break;
        }
    }
    ::closedir(entries);
    // Only the processes that held a socket looked up are remembered: they are searched first.
    if (first && !found) {
        recordedDescriptors_ -= inodes.size();
        descriptors_.erase(pid);
    }
    return found;
}

std::optional<uint32_t> SocketOwnerLookup::processHolding(const Socket& socket) const {
    if (socket.inode == 0) return std::nullopt;  // closed: no descriptor holds it
    std::lock_guard lock(searchMutex_);
    if (!proc_) return std::nullopt;
    const int proc = proc_.get();
    auto found = [&](uint32_t pid) {
        if (lastHolders_.size() >= maximumHints) lastHolders_.clear();
        lastHolders_[socket.userID] = pid;
        return pid;
    };

    // A socket found before (a UDP socket sends many flows): its descriptor, read once more.
    if (const auto known = holders_.find(socket.inode); known != holders_.end()) {
        const Holder holder = known->second;
        const FileDescriptor folder(
            ::openat(proc, (std::to_string(holder.pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder && descriptorInode<Descriptors>(folder.get(), static_cast<size_t>(holder.descriptor)) ==
                          socket.inode)
            return found(holder.pid);
        holders_.erase(socket.inode);
    }
    // The process that held this user's last socket most often holds the next one too.
    std::optional<uint32_t> hint;
    if (const auto last = lastHolders_.find(socket.userID); last != lastHolders_.end()) hint = last->second;
    if (hint && searchProcess(proc, *hint, socket.inode)) return found(*hint);

    // A process's /proc folder belongs to its effective user, who nearly always owns its sockets,
    // so those processes are searched first and the rest only when none holds the socket; newest
    // (highest process id) first, since a new connection most often comes from a new process.
    DIR* entries = listing(proc);
    if (!entries) return std::nullopt;
    std::vector<uint32_t> users, others;
    while (const dirent* entry = ::readdir(entries)) {
        const auto pid = processID(entry->d_name);
        if (!pid || pid == hint) continue;
        struct stat status;
        if (::fstatat(proc, entry->d_name, &status, 0) != 0) continue;
        (status.st_uid == socket.userID ? users : others).push_back(*pid);
    }
    ::closedir(entries);
    for (std::vector<uint32_t>* group : {&users, &others}) {
        std::sort(group->begin(), group->end(), std::greater<>());
        for (const uint32_t pid : *group) {
            if (searchProcess(proc, pid, socket.inode)) return found(pid);
        }
    }
    return std::nullopt;
}

}  // namespace tovrin
