#pragma once

#include "TovrinPlatform/identity/ProcessInfo.h"

namespace tovrin {

// Process facts read from /proc: the executable from the "exe" link, the effective user id from
// "status" and the id version from the start time in "stat", so that a reused process id gives a
// new token. Each answer is read through one opened /proc folder, so it never mixes two processes.
class LinuxProcessInfo final : public ProcessInfo {
  public:
    LinuxProcessInfo();

    std::optional<std::string> executablePath(uint32_t pid) const override;
    std::optional<AuditToken::Bytes> auditToken(uint32_t pid) const override;
    // By the start times the tokens hold, in clock ticks since boot.
    bool startedBeforeThisProcess(std::span<const uint8_t> auditToken) const override;

  private:
    std::optional<uint32_t> ownStart_;  // the id version of this process's token
};

}  // namespace tovrin
