/*
 * Parses a checksum written in hexadecimal into a FileDigest, and gives none for a wrong length or
 * any character that is not a hex digit.
 */
#include "TovrinPlatform/identity/FileDigest.h"

#include <openssl/crypto.h>

namespace tovrin {

std::optional<FileDigest> FileDigest::fromHex(Algorithm algorithm, std::string_view hex) {
    if (hex.size() != 2 * size(algorithm)) return std::nullopt;
    FileDigest digest{algorithm, {}};
    for (size_t i = 0; i < size(algorithm); ++i) {
        const int high = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i]));
        const int low = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i + 1]));
        if (high < 0 || low < 0) return std::nullopt;
        // Each pair of digits makes one byte, the first digit the high half: "a5" gives 0xa5, or
        // 165.
        digest.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

}  // namespace tovrin
