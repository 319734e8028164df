/*
 * Finds where a redirected TCP connection was going and who opened it. The original destination is
 * read from the accepted socket itself. The original source and the owner are looked up on one of
 * a fixed set of searchers, each pairing a connection-tracking lookup with an owner lookup behind
 * its own mutex. withSearcher gives the work to the first searcher it can lock without waiting, or
 * else waits on one picked in turn.
 */
#include "TovrinPlatform/live/LinuxConnectionOrigin.h"

// glibc's header first: the kernel headers then leave its definitions alone.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include "TovrinPlatform/live/SocketAddress.h"

namespace tovrin {

LinuxConnectionOrigin::LinuxConnectionOrigin(const ProcessInfo& processes,
                                             const ConnectingProcessRecords* records) {
    // All searchers share the same process info and records.
    for (std::unique_ptr<Searcher>& searcher : searchers_)
        searcher = std::make_unique<Searcher>(processes, records);
}

std::optional<NetworkEndpoint> LinuxConnectionOrigin::originalDestination(int acceptedSocket) const {
    const std::optional<SocketAddress> own = SocketAddress::local(acceptedSocket);
    if (!own) return std::nullopt;
    SocketAddress original;
    // The length is in-out: it starts as the buffer's size and is set to the address's size.
    original.length = sizeof original.storage;
    // The option and its level follow the family of the socket's local address.
    const bool v6 = own->family() == AF_INET6;
    if (::getsockopt(acceptedSocket, v6 ? SOL_IPV6 : SOL_IP, v6 ? IP6T_SO_ORIGINAL_DST : SO_ORIGINAL_DST,
                     &original.storage, &original.length) != 0) {
        return std::nullopt;
    }
    return original.endpoint();
}

template <class Work>
auto LinuxConnectionOrigin::withSearcher(Work work) const {
    // The first idle one, so that the first ones, which learnt the most processes, serve most.
    for (const std::unique_ptr<Searcher>& searcher : searchers_) {
        // The lock is held while the work runs and is released on return.
        if (std::unique_lock idle(searcher->busy, std::try_to_lock); idle) return work(*searcher);
    }
    // Example: with 8 searchers all busy and the counter at 10, the call waits on searcher 2.
    Searcher& next =
        *searchers_[nextWhenAllBusy_.fetch_add(1, std::memory_order_relaxed) % searchers_.size()];
    std::lock_guard wait(next.busy);
    return work(next);
}

std::optional<NetworkEndpoint> LinuxConnectionOrigin::originalSource(const NetworkEndpoint& accepted,
                                                                     const NetworkEndpoint& listener) const {
    // The listener's side of the connection is its reply direction.
    const auto original = withSearcher(
        [&](Searcher& searcher) { return searcher.tracking.original(IPPROTO_TCP, listener, accepted); });
    if (!original) return std::nullopt;
    return original->source;
}

std::optional<SocketOwner> LinuxConnectionOrigin::owner(uint8_t protocol, const NetworkEndpoint& local,
                                                        const NetworkEndpoint& remote) const {
    const SocketOwnerLookup::Connection connection{protocol, local, remote};
    return withSearcher([&](Searcher& searcher) { return searcher.owners.owner(connection); });
}

}  // namespace tovrin
