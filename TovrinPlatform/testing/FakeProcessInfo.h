#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinPlatform/identity/ProcessInfo.h"

namespace tovrin {

// Processes from a table, with call counters and a switch that makes every call fail.
class FakeProcessInfo final : public ProcessInfo {
  public:
    struct Process {
        std::optional<std::string> executablePath;
        std::optional<AuditToken::Bytes> auditToken;
    };

    absl::flat_hash_map<uint32_t, Process> processes;
    // The process ids of the processes that started before this one.
    absl::flat_hash_set<uint32_t> startedBefore;
    bool failing = false;
    mutable int executablePathCalls = 0;
    mutable int auditTokenCalls = 0;

    std::optional<std::string> executablePath(uint32_t pid) const override {
        ++executablePathCalls;
        auto found = processes.find(pid);
        if (failing || found == processes.end()) return std::nullopt;
        return found->second.executablePath;
    }
    std::optional<AuditToken::Bytes> auditToken(uint32_t pid) const override {
        ++auditTokenCalls;
        auto found = processes.find(pid);
        if (failing || found == processes.end()) return std::nullopt;
        return found->second.auditToken;
    }
    bool startedBeforeThisProcess(std::span<const uint8_t> auditToken) const override {
        const auto pid = AuditToken::word(auditToken, AuditToken::processWord);
        return !failing && pid && startedBefore.contains(*pid);
    }
};

}  // namespace tovrin
