#include "TovrinPlatform/identity/LinuxProcessInfo.h"

#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

std::optional<std::string> LinuxProcessInfo::executablePath(uint32_t pid) const {
    auto process = ProcessDirectory::open(pid);
    if (!process) return std::nullopt;
    return process->executablePath();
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
