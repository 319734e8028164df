#include "TovrinPlatform/identity/LinuxProcessInfo.h"

#include <unistd.h>

#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

std::optional<std::string> LinuxProcessInfo::executablePath(uint32_t pid) const {
    auto process = ProcessDirectory::open(pid);
    if (!process) return std::nullopt;
    return process->executablePath();
}

LinuxProcessInfo::LinuxProcessInfo() {
    if (const auto own = auditToken(static_cast<uint32_t>(::getpid())))
        ownStart_ = AuditToken::word(*own, AuditToken::processVersionWord);
}

bool LinuxProcessInfo::startedBeforeThisProcess(std::span<const uint8_t> auditToken) const {
    const auto started = AuditToken::word(auditToken, AuditToken::processVersionWord);
    const auto process = AuditToken::word(auditToken, AuditToken::processWord);
    // Process id 0 names no process: nothing started it.
    if (!ownStart_ || !started || !process || *process == 0) return false;
    // The 32 bits of start time wrap; taken as a difference they stay in order across the wrap.
    return static_cast<int32_t>(*ownStart_ - *started) > 0;
}

std::optional<AuditToken::Bytes> LinuxProcessInfo::auditToken(uint32_t pid) const {
    auto process = ProcessDirectory::open(pid);
    if (!process) return std::nullopt;
    auto user = process->effectiveUserID();
    auto started = process->startTime();
    if (!user || !started) return std::nullopt;
    return AuditToken::make(*user, pid, static_cast<uint32_t>(*started));
}

}  // namespace tovrin
