#include "TovrinPlatform/live/NetlinkRequester.h"

#include <sys/socket.h>

#include <array>

namespace tovrin {

NetlinkRequester::NetlinkRequester(int protocol)
    : netlink_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol)) {
    if (!netlink_) return;
    // The kernel answers while the request is sent, so a reply is always waiting; the limit only
    // guards against a kernel that does not.
    const timeval limit{1, 0};
    ::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool NetlinkRequester::ask(nlmsghdr& request, absl::FunctionRef<void(const nlmsghdr& reply)> answer) const {
    std::lock_guard lock(mutex_);
    if (!netlink_) return false;
    request.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_.get(), &request, request.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.nlmsg_len)) {
        return false;
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    while (true) {
        const ssize_t received = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
        if (received <= 0) return false;
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, remaining);
             reply = NLMSG_NEXT(reply, remaining)) {
            // A reply to an earlier request whose answer came late is passed over.
            if (reply->nlmsg_seq != sequence_) continue;
            answer(*reply);
            return true;
        }
    }
}

}  // namespace tovrin
