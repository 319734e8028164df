#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TovrinFilter/FilterRuntime.h"
#include "TovrinPlatform/control/CodeSigningPeerChecker.h"
#include "TovrinPlatform/control/ControlService.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/identity/AccountServices.h"
#include "TovrinPlatform/identity/CodeSigning.h"
#include "TovrinPlatform/identity/ProcessInfo.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/Scheduler.h"

namespace tovrin {

// The filter's control interface: it names its socket after the bundle's control service, admits
// only clients whose running program is signed as the companion app of the bundle's team, and
// gives each admitted connection its own FilterXPCHandler with two facts fixed for the
// connection's life: whether its user may change settings (an administrator), and whose traffic
// it may see (its user id, as the kernel gave it).
class FilterXPCListener final : public ControlService {
  public:
    // What the listener works through; each part outlives it.
    struct Parts {
        FilterRuntime& runtime;
        Scheduler& tasks;   // the handlers' tasks
        Scheduler& work;    // peer checks
        Scheduler& timers;  // time-outs of the socket
        CodeSigning& signing;
        const ProcessInfo& processes;
        const AccountServices& accounts;
        std::filesystem::path controlFolder = ControlSocketListener::defaultFolder();
    };

    // A listener not yet serving; none when the bundle lacks the control service's name, the
    // companion app's identifier or the team identifier (or holds one of another type), when the
    // two do not make a requirement, or when the service name does not make a socket path in the
    // control folder. Nothing is logged here: the caller reports the missing interface, with the
    // cause put in `whyNot`.
    static std::unique_ptr<FilterXPCListener> make(const BundleSettings& bundle, Parts parts,
                                                   std::string* whyNot = nullptr);

    // Opens the socket and starts serving; false when it could not be opened (logged).
    bool resume();
    bool isServing() const { return socket_ != nullptr; }

    const std::filesystem::path& socketPath() const { return socketPath_; }
    // The code requirement a client's program must satisfy.
    const std::string& requirement() const { return requirement_; }

    // A session over a new handler for an admitted peer.
    std::unique_ptr<ControlSession> open(const ControlPeer& peer) override;

  private:
    FilterXPCListener(Parts parts, std::filesystem::path socketPath, std::string requirement,
                      CodeRequirement compiled);

    Parts parts_;
    const std::filesystem::path socketPath_;
    const std::string requirement_;
    CodeSigningPeerChecker checker_;
    std::unique_ptr<ControlSocketListener> socket_;
};

}  // namespace tovrin
