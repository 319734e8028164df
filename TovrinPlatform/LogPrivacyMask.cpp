/*
 * Masks private values for logs. With showPrivate a value is shown as it is. Otherwise it is shown
 * as a keyed SHA-256 HMAC under the mask's own random key, so equal values give equal masks within
 * one mask and the value itself never appears.
 */
#include "TovrinPlatform/LogPrivacyMask.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tovrin {

LogPrivacyMask LogPrivacyMask::random(bool showPrivate) {
    Key key{};
    // A failed draw of key bytes aborts the process rather than return a mask.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
    return LogPrivacyMask(key, showPrivate);
}

std::string LogPrivacyMask::show(std::string_view value) const {
    if (showPrivate_) return std::string(value);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest, &length) == nullptr) {
        // Without a hash nothing about the value may be shown.
        return "<private>";
    }
    constexpr int shownBytes = 12;  // 96 bits: 16 base64 characters, no padding
    unsigned char encoded[2 * shownBytes];
    // Only the first 12 of the 32 digest bytes are encoded: 4 base64 groups of 3 bytes, 16
    // characters, which fit the 24-byte buffer.
    const int encodedLength = EVP_EncodeBlock(encoded, digest, shownBytes);
    return "<mask.hash: '" + std::string(reinterpret_cast<const char*>(encoded), encodedLength) + "'>";
}

}  // namespace tovrin
