#pragma once

#include "TovrinPlatform/control/ControlPeerChecker.h"
#include "TovrinPlatform/identity/CodeRequirement.h"
#include "TovrinPlatform/identity/CodeSigning.h"
#include "TovrinPlatform/identity/ProcessInfo.h"

namespace tovrin {

// Admits a control peer when the program its process runs satisfies a code requirement: the
// process's audit token (its effective user must be the user the connection came from), the
// running code it names, and a full check of that code (the bytes actually running, not the file
// now at its path) against the requirement. Anything that cannot be found or checked refuses.
class CodeSigningPeerChecker final : public ControlPeerChecker {
  public:
    CodeSigningPeerChecker(CodeSigning& signing, const ProcessInfo& processes, CodeRequirement requirement)
        : signing_(signing), processes_(processes), requirement_(std::move(requirement)) {}

    bool admits(const ControlPeer& peer) override;

  private:
    CodeSigning& signing_;
    const ProcessInfo& processes_;
    const CodeRequirement requirement_;
};

}  // namespace tovrin
