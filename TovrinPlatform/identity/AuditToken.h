#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tovrin {

// The 32-byte token that names a process to the filter: eight unsigned 32-bit words in
// little-endian byte order. The words the filter reads are the effective user id (the owner of
// the process's flows), the process id and the process id version, which tells a reused process
// id apart. On Linux the version is the low 32 bits of the process's start time.
struct AuditToken {
    static constexpr size_t size = 32;
    using Bytes = std::array<uint8_t, size>;

    static constexpr int effectiveUserWord = 1;
    static constexpr int processWord = 5;
    static constexpr int processVersionWord = 7;

    // Word `index` (0 to 7) of a token: bytes 4 * index to 4 * index + 3, the first the least
    // significant. None unless the token is exactly 32 bytes long.
    static std::optional<uint32_t> word(std::span<const uint8_t> token, int index);

    // A token holding these three words; the other words are zero.
    static Bytes make(uint32_t effectiveUserID, uint32_t pid, uint32_t pidVersion);
};

}  // namespace tovrin
