#include "TovrinCore/inspection/QUICInitialKeys.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tovrin {
namespace {

constexpr std::array<uint8_t, 20> v1Salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> v2Salt = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                            0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct KDFContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using KDFContext = std::unique_ptr<EVP_KDF_CTX, KDFContextFree>;

const EVP_KDF* hkdf() {
    // Fetched once and kept for the life of the process.
    static EVP_KDF* const fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return fetched;
}

// An HKDF context with SHA-256 chosen, one per thread and reused for every derivation on it, so
// that neither the algorithm nor the digest is looked up again per packet. Every derivation passes
// its mode, key and salt or info afresh.
EVP_KDF_CTX* threadContext() {
    thread_local KDFContext context = []() -> KDFContext {
        const EVP_KDF* kdf = hkdf();
        if (kdf == nullptr) return nullptr;
        KDFContext made(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(kdf)));
        if (!made) return nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (EVP_KDF_CTX_set_params(made.get(), params) != 1) return nullptr;
        return made;
    }();
    return context.get();
}

bool derive(EVP_KDF_CTX* context, int mode, std::span<const uint8_t> key, std::span<const uint8_t> saltOrInfo,
            std::span<uint8_t> out) {
    const char* saltOrInfoName =
        mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO;
    // An empty key (a zero-length connection ID) is valid input keying material, but the library
    // takes a null pointer for a missing key: hand it a real address with length 0.
    static const uint8_t none = 0;
    const uint8_t* keyData = key.empty() ? &none : key.data();
    // OpenSSL's parameter records take non-const pointers but only read through them here.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(keyData), key.size()),
        OSSL_PARAM_construct_octet_string(saltOrInfoName, const_cast<uint8_t*>(saltOrInfo.data()),
                                          saltOrInfo.size()),
        OSSL_PARAM_construct_end()};
    return EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
}

// TLS 1.3's HKDF-Expand-Label with an empty context: the label is prefixed with "tls13 ".
bool expandLabel(EVP_KDF_CTX* context, std::span<const uint8_t> secret, std::string_view label,
                 std::span<uint8_t> out) {
    constexpr std::string_view prefix = "tls13 ";
    uint8_t info[2 + 1 + 255 + 1];
    const size_t labelLength = prefix.size() + label.size();
    if (labelLength > 255 || out.size() > 0xFFFF) return false;
    size_t n = 0;
    info[n++] = static_cast<uint8_t>(out.size() >> 8);
    info[n++] = static_cast<uint8_t>(out.size());
    info[n++] = static_cast<uint8_t>(labelLength);
    std::memcpy(info + n, prefix.data(), prefix.size());
    n += prefix.size();
    std::memcpy(info + n, label.data(), label.size());
    n += label.size();
    info[n++] = 0;  // context length
    return derive(context, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, std::span<const uint8_t>(info, n), out);
}

}  // namespace

std::optional<QUICInitialKeys> QUICInitialKeys::make(Version version, std::span<const uint8_t> connectionID) {
    EVP_KDF_CTX* context = threadContext();
    if (context == nullptr) return std::nullopt;

    const bool v2 = version == Version::v2;
    std::array<uint8_t, 32> initialSecret;
    std::array<uint8_t, 32> clientSecret;
    std::array<uint8_t, 16> key;
    std::array<uint8_t, 12> iv;
    std::array<uint8_t, 16> headerProtectionKey;
    const bool derived =
        derive(context, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, connectionID, v2 ? v2Salt : v1Salt, initialSecret) &&
        expandLabel(context, initialSecret, "client in", clientSecret) &&
        expandLabel(context, clientSecret, v2 ? "quicv2 key" : "quic key", key) &&
        expandLabel(context, clientSecret, v2 ? "quicv2 iv" : "quic iv", iv) &&
        expandLabel(context, clientSecret, v2 ? "quicv2 hp" : "quic hp", headerProtectionKey);
    if (!derived) return std::nullopt;
    auto headerProtection = AES128::fromKey(headerProtectionKey);
    if (!headerProtection) return std::nullopt;
    return QUICInitialKeys{key, iv, *headerProtection};
}

}  // namespace tovrin
