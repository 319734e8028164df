#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "TovrinPlatform/identity/ProcessInfo.h"
#include "TovrinPlatform/live/ConnectionOrigin.h"
#include "TovrinPlatform/live/ConnectionTracking.h"
#include "TovrinPlatform/live/SocketOwnerLookup.h"

namespace tovrin {

// Connection origins from the kernel of the current network namespace: the original addresses
// that connection tracking kept for a redirected connection, and the owner of the app's socket.
//
// Owners are looked up on several threads at once (the live host identifies new connections beside
// each relay loop), each on a lookup of its own: a socket the kernel's records do not name is
// searched for in the process tables, which takes tens of microseconds, and one lookup serves one
// search at a time.
class LinuxConnectionOrigin final : public ConnectionOrigin {
  public:
    // Searches at once at most, one for each of the live host's loops; a caller beyond them waits
    // for one to end.
    static constexpr size_t concurrentSearches = 8;

    // `records`, when given, name the owners of the sockets they recorded; they must
    // outlive the origin.
    explicit LinuxConnectionOrigin(const ProcessInfo& processes,
                                   const ConnectingProcessRecords* records = nullptr);

    std::optional<NetworkEndpoint> originalDestination(int acceptedSocket) const override;
    std::optional<NetworkEndpoint> originalSource(const NetworkEndpoint& accepted,
                                                  const NetworkEndpoint& listener) const override;
    std::optional<SocketOwner> owner(uint8_t protocol, const NetworkEndpoint& local,
                                     const NetworkEndpoint& remote) const override;

  private:
    struct Searcher {
        Searcher(const ProcessInfo& processes, const ConnectingProcessRecords* records)
            : owners(processes, records) {}
        std::mutex busy;
        SocketOwnerLookup owners;
        ConnectionTracking tracking;
    };

    // Runs `work` with the first idle searcher, or else waits for one in turn.
    template <class Work>
    auto withSearcher(Work work) const;

    std::array<std::unique_ptr<Searcher>, concurrentSearches> searchers_;
    mutable std::atomic<size_t> nextWhenAllBusy_ = 0;
};

}  // namespace tovrin
