#include "TovrinPlatform/SocketOwnerLookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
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

std::optional<uint32_t> processID(const char* name) {
    uint32_t pid = 0;
    const char* end = name + std::strlen(name);
    auto [stop, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || stop != end || pid == 0) return std::nullopt;
    return pid;
}

// Whether the process whose /proc folder is `folder` holds a descriptor with this link text.
bool holds(int proc, const char* folder, const std::string& link) {
    const std::string descriptors = std::string(folder) + "/fd";
    const int fd = ::openat(proc, descriptors.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return false;
    }
    std::array<char, 64> target;
    bool found = false;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t length = ::readlinkat(fd, entry->d_name, target.data(), target.size());
        if (length == static_cast<ssize_t>(link.size()) && std::memcmp(target.data(), link.data(), link.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

}  // namespace

SocketOwnerLookup::SocketOwnerLookup(const ProcessInfo& processes)
    : processes_(processes), netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (!netlink_) return;
    // The kernel answers while the request is sent, so a reply is always waiting; the limit only
    // guards against a kernel that does not.
    const timeval limit{1, 0};
    ::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::optional<AuditToken::Bytes> SocketOwnerLookup::owner(const Connection& connection) const {
    const auto found = socket(connection);
    if (!found) return std::nullopt;
    const auto pid = processHolding(*found);
    if (!pid) return std::nullopt;
    return processes_.auditToken(*pid);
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

    std::lock_guard lock(mutex_);
    if (!netlink_) return std::nullopt;
    message.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    while (true) {
        const ssize_t received = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
        if (received <= 0) return std::nullopt;
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, remaining);
             reply = NLMSG_NEXT(reply, remaining)) {
            // A reply to an earlier request whose answer came late is passed over.
            if (reply->nlmsg_seq != sequence_) continue;
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return std::nullopt;  // an error (no such socket) or a reply too short to read
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            // A lookup may settle for a listening or unconnected socket on the port; only one
            // bound to the connection's own local port is its socket.
            if (found->idiag_inode == 0 || ntohs(found->id.idiag_sport) != connection.local.port) return std::nullopt;
            return Socket{found->idiag_inode, found->idiag_uid};
        }
    }
}

std::optional<uint32_t> SocketOwnerLookup::processHolding(const Socket& socket) const {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(socket.inode) + "]";
    // The process that held this user's last socket most often holds the next one too.
    std::optional<uint32_t> hint;
    {
        std::lock_guard lock(hintMutex_);
        if (auto found = lastHolders_.find(socket.userID); found != lastHolders_.end()) hint = found->second;
    }
    if (hint && holds(proc, std::to_string(*hint).c_str(), link)) {
        ::close(proc);
        return hint;
    }
    DIR* entries = ::fdopendir(proc);
    if (!entries) {
        ::close(proc);
        return std::nullopt;
    }
    // A process's /proc folder belongs to its effective user, who nearly always owns its sockets,
    // so those folders are searched first and the rest only when none holds the socket.
    std::vector<std::string> others;
    std::optional<uint32_t> holder;
    while (const dirent* entry = ::readdir(entries)) {
        const auto pid = processID(entry->d_name);
        if (!pid) continue;
        struct stat status;
        if (::fstatat(proc, entry->d_name, &status, 0) != 0) continue;
        if (status.st_uid != socket.userID) {
            others.emplace_back(entry->d_name);
        } else if (holds(proc, entry->d_name, link)) {
            holder = pid;
            break;
        }
    }
    for (size_t i = 0; !holder && i < others.size(); ++i) {
        if (holds(proc, others[i].c_str(), link)) holder = processID(others[i].c_str());
    }
    ::closedir(entries);
    if (holder) {
        std::lock_guard lock(hintMutex_);
        if (lastHolders_.size() >= maximumHints) lastHolders_.clear();
        lastHolders_[socket.userID] = *holder;
    }
    return holder;
}

}  // namespace tovrin
