/*
 * Parses a digest from hex text of exactly twice the algorithm's byte size.
 */
#include "TovrinPlatform/FileDigest.h"

namespace tovrin {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<FileDigest> FileDigest::fromHex(Algorithm algorithm, std::string_view hex) {
    // This also rejects any odd length.
    if (hex.size() != 2 * size(algorithm)) return std::nullopt;
    FileDigest digest{algorithm, {}};
    for (size_t i = 0; i < size(algorithm); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two characters make one byte: "0a" gives 10 and "FF" gives 255, in either case.
        digest.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

}  // namespace tovrin
