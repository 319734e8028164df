/*
 * Builds the filter's control listener from bundle settings and serves admitted clients through
 * it. `make` reads the service name, app identifier and team in turn, turns the last two into a
 * client code requirement, compiles it and derives the socket path. It stops at the first step
 * that fails and reports why. `resume` opens the socket later. The socket then hands each admitted
 * peer to `open`, which gives it a session with its administrator status and user id fixed.
 */
#include "TovrinFilter/FilterXPCListener.h"

#include "TovrinCore/TovrinXPC.h"
#include "TovrinFilter/Administrators.h"
#include "TovrinFilter/FilterXPCSession.h"

namespace tovrin {

std::unique_ptr<FilterXPCListener> FilterXPCListener::make(const BundleSettings& bundle, Parts parts,
                                                           std::string* whyNot) {
    // Writes the cause only when the caller asked for one; the result is always null.
    const auto fail = [&](std::string cause) -> std::unique_ptr<FilterXPCListener> {
        if (whyNot) *whyNot = std::move(cause);
        return nullptr;
    };
    const auto serviceName = bundle.string("NetworkExtension", "NEMachServiceName");
    if (!serviceName) return fail("the bundle settings name no control service (NetworkExtension, NEMachServiceName)");
    const auto appIdentifier = bundle.string("TovrinAppBundleID");
    if (!appIdentifier) return fail("the bundle settings name no companion app (TovrinAppBundleID)");
    const auto teamID = bundle.string("TovrinTeamID");
    if (!teamID) return fail("the bundle settings name no team (TovrinTeamID)");
    auto requirement = TovrinXPC::requirement(*appIdentifier, *teamID);
    if (!requirement) {
        return fail("the bundle's TovrinAppBundleID \"" + *appIdentifier + "\" or TovrinTeamID \"" + *teamID +
                    "\" holds characters a client requirement cannot name");
    }
    auto compiled = parts.signing.compileRequirement(*requirement);
    if (!compiled) return fail("the client requirement \"" + *requirement + "\" does not compile");
    auto socketPath = ControlSocketListener::socketPath(*serviceName, parts.controlFolder);
    if (!socketPath) {
        return fail("the control service \"" + *serviceName + "\" makes no socket path in " +
                    parts.controlFolder.string() +
                    " (a name of ASCII letters, digits, \".\" and \"-\", and a path of at most 107 bytes)");
    }
    return std::unique_ptr<FilterXPCListener>(
        new FilterXPCListener(parts, std::move(*socketPath), std::move(*requirement), std::move(*compiled)));
}

// `checker_` reads `parts_.signing`, which works only because `parts_` is declared before
// `checker_`, so it refers to the stored parts and not to the moved-from argument.
FilterXPCListener::FilterXPCListener(Parts parts, std::filesystem::path socketPath, std::string requirement,
                                     CodeRequirement compiled)
    : parts_(std::move(parts)),
      socketPath_(std::move(socketPath)),
      requirement_(std::move(requirement)),
      checker_(parts_.signing, parts_.processes, std::move(compiled)) {}

bool FilterXPCListener::resume() {
    // A second call while serving opens nothing new. After a failed open `socket_` stays null, so
    // a later call tries again.
    if (socket_) return true;
    // The listener passes itself as the service, so each admitted peer comes back through `open`.
    socket_ = ControlSocketListener::open(
        socketPath_, {checker_, *this, parts_.work, parts_.timers, parts_.runtime.log().lifecycleLogger});
    return socket_ != nullptr;
}

std::unique_ptr<ControlSession> FilterXPCListener::open(const ControlPeer& peer) {
    // Fixed for the connection's life: a user made an administrator later must reconnect.
    const bool mayChange = isAdministrator(peer.uid, parts_.accounts, parts_.runtime.log().lifecycleLogger);
    // The peer's user id becomes the handler's viewer, limiting which traffic it may see.
    return std::make_unique<FilterXPCSession>(parts_.runtime, parts_.tasks, mayChange, peer.uid);
}

}  // namespace tovrin
