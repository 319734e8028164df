#include "TovrinPlatform/log/LogPrivacyMask.h"

#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "TovrinCore/values/RandomBytes.h"

namespace tovrin {

namespace {

using MACContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

}  // namespace

LogPrivacyMask::LogPrivacyMask(const Key& key, bool showPrivate)
    : keyed_(std::make_shared<Keyed>()), showPrivate_(showPrivate) {
    keyed_->key = key;
}

const evp_mac_ctx_st& LogPrivacyMask::keyedContext() const {
    std::call_once(keyed_->once, [&keyed = *keyed_] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        MACContext context(mac ? EVP_MAC_CTX_new(mac) : nullptr, &EVP_MAC_CTX_free);
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
        // Without a working HMAC no private value can be shown at all; that is no state to run in.
        if (!context || EVP_MAC_init(context.get(), keyed.key.data(), keyed.key.size(), parameters) != 1)
            std::abort();
        keyed.context = {context.release(), &EVP_MAC_CTX_free};
    });
    return *keyed_->context;
}

LogPrivacyMask LogPrivacyMask::random(bool showPrivate) {
    Key key{};
    RandomBytes::fill(key);
    return LogPrivacyMask(key, showPrivate);
}

std::string LogPrivacyMask::show(std::string_view value) const {
    if (showPrivate_) return std::string(value);
    // The keyed context is shared and only read. Each thread hashes on a copy of its own, made
    // once per mask and reset to the key (init without a key) before each value.
    struct ThreadCopy {
        std::shared_ptr<const Keyed> of;
        MACContext context{nullptr, &EVP_MAC_CTX_free};
    };
    thread_local ThreadCopy copy;
    if (copy.of != keyed_) {
        copy.context.reset(EVP_MAC_CTX_dup(const_cast<EVP_MAC_CTX*>(&keyedContext())));
        copy.of = copy.context ? keyed_ : nullptr;
    } else if (EVP_MAC_init(copy.context.get(), nullptr, 0, nullptr) != 1) {
        copy.context.reset();
        copy.of = nullptr;
    }
    EVP_MAC_CTX* context = copy.context.get();
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (!context || EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(value.data()), value.size()) != 1 ||
        EVP_MAC_final(context, digest, &length, sizeof digest) != 1) {
        copy.of = nullptr;  // start from a fresh copy next time
        // Without a hash nothing about the value may be shown.
        return "<private>";
    }
    constexpr int shownBytes = 12;  // 96 bits: 16 base64 characters, no padding
    unsigned char encoded[2 * shownBytes];
    const int encodedLength = EVP_EncodeBlock(encoded, digest, shownBytes);
    return "<mask.hash: '" + std::string(reinterpret_cast<const char*>(encoded), encodedLength) + "'>";
}

}  // namespace tovrin
