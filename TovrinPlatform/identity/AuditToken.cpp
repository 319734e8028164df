/*
 * Writes three words of a 32-byte process token in little-endian order and reads any word back, so
 * `word` on a token from `make` returns the value that was put in.
 */
#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

std::optional<uint32_t> AuditToken::word(std::span<const uint8_t> token, int index) {
    if (token.size() != size || index < 0 || index > 7) return std::nullopt;
    const uint8_t* bytes = token.data() + 4 * index;
    // Bytes 01 00 00 00 give 1, and bytes 00 01 00 00 give 256.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

AuditToken::Bytes AuditToken::make(uint32_t effectiveUserID, uint32_t pid, uint32_t pidVersion) {
    Bytes token{};
    auto put = [&](int index, uint32_t value) {
        for (int i = 0; i < 4; ++i) token[4 * index + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(effectiveUserWord, effectiveUserID);
    put(processWord, pid);
    put(processVersionWord, pidVersion);
    return token;
}

}  // namespace tovrin
