#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// One running process, named by words 5 (process id) and 7 (process id version) of its 32-byte
// audit token: a process that reuses an exited process's id gets another key.
struct ProcessKey {
    uint32_t pid = 0;
    uint32_t pidVersion = 0;

    // None unless the token is exactly 32 bytes long.
    static std::optional<ProcessKey> fromAuditToken(std::span<const uint8_t> auditToken);

    friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
    // The process id, then its version, as one word.
    friend void hashAppend(SipHasher& hasher, const ProcessKey& key) noexcept {
        hasher.addWord(uint64_t{key.pid} | uint64_t{key.pidVersion} << 32);
    }
};

}  // namespace tovrin
