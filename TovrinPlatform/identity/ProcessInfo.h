#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

// What the filter learns about a running process from its id.
class ProcessInfo {
  public:
    virtual ~ProcessInfo() = default;

    // The path of the executable the process runs, as bytes (not necessarily UTF-8); none when
    // the process is gone, the path is unreadable or it is too long for the platform's buffer.
    virtual std::optional<std::string> executablePath(uint32_t pid) const = 0;
    // The process's audit token: its effective user id, its id and its id version. None when the
    // process is gone or exits while it is read.
    virtual std::optional<AuditToken::Bytes> auditToken(uint32_t pid) const = 0;
    // Whether the process an audit token names started before the process that made this value
    // did; false when that cannot be told.
    virtual bool startedBeforeThisProcess(std::span<const uint8_t> auditToken) const = 0;
};

}  // namespace tovrin
