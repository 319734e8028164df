#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/live/SocketOwner.h"

namespace tovrin {

// How many flows of the live host (UDP flows, relayed TCP connections) each user and each app
// (process) holds, so that no one of them takes more than its share of what the host can hold. A
// flow is charged to the user its socket was made for and to the process that connected or holds
// it, once the socket is found. Flows whose socket is not found are charged to one unknown user,
// which shares one allowance. Those whose process is not found are charged to an unknown app of
// their user, so that one user's owner-less flows never take another's place. The user is the
// socket's, not its process's: a process that execs a set-user-ID program, or hands its sockets to
// another user's process, still charges its own user. Safe to use from any thread.
class LiveFlowShares {
  public:
    struct Owner {
        std::optional<uint32_t> user;
        std::optional<uint32_t> process;
        friend bool operator==(const Owner&, const Owner&) = default;
    };

    LiveFlowShares(size_t perUser, size_t perApp) : perUser_(perUser), perApp_(perApp) {}

    // The owner a socket's owner is charged as; the unknown owner for none.
    static Owner ownerOf(const std::optional<SocketOwner>& socketOwner);

    // Charges one flow to the owner; false, charging nothing, when its user or its app already
    // holds its share.
    bool take(const Owner& owner);
    // Gives back one flow taken for the owner.
    void giveBack(const Owner& owner);

  private:
    // An app's share: a process's whatever its user, or else the unknown app of the user.
    using App = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;  // user, process
    static App appOf(const Owner& owner);

    size_t perUser_;
    size_t perApp_;
    std::mutex mutex_;
    absl::flat_hash_map<std::optional<uint32_t>, size_t> byUser_;
    absl::flat_hash_map<App, size_t> byApp_;
};

}  // namespace tovrin
