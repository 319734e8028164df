#include "TovrinCore/inspection/QUICInitialKeys.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace tovrin {
namespace {

constexpr std::array<uint8_t, 20> v1SaltBytes = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> v2SaltBytes = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                                 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

constexpr size_t blockSize = 64;  // of SHA-256, and so of an HMAC key's padded block
constexpr size_t hashSize = 32;
constexpr uint8_t innerPad = 0x36;
constexpr uint8_t outerPad = 0x5c;
using Hash = std::array<uint8_t, hashSize>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

const EVP_MD* sha256() {
    // Fetched once and kept for the life of the process.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

// The SHA-256 states of one HMAC key after its inner and its outer padded block.
struct KeyStates {
    DigestContext inner{EVP_MD_CTX_new()};
    DigestContext outer{EVP_MD_CTX_new()};
};

// HMAC-SHA-256 (RFC 2104) over the crypto library's SHA-256, for HKDF with SHA-256 (RFC 5869).
// Each HMAC is two hashes that begin with a block made from the key. For a key that signs several
// messages (a version's fixed salt; the client secret, which derives three keys) the state after
// that block is made once and copied for each message, which costs less than hashing the block
// again; a key used once is hashed directly. Holds one working context, reused for every HMAC.
class HMACSHA256 {
  public:
    bool isValid() const { return work && sha256() != nullptr; }

    // Makes states the inner and outer states of key (at most one block long).
    bool prepare(KeyStates& states, std::span<const uint8_t> key) const {
        if (key.size() > blockSize || !states.inner || !states.outer) return false;
        std::array<uint8_t, blockSize> pad;
        padKey(pad, key, innerPad);
        if (EVP_DigestInit_ex2(states.inner.get(), sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(states.inner.get(), pad.data(), pad.size()) != 1) {
            return false;
        }
        padKey(pad, key, outerPad);
        return EVP_DigestInit_ex2(states.outer.get(), sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(states.outer.get(), pad.data(), pad.size()) == 1;
    }

    // The HMAC of message under the key whose states these are.
    bool sign(const KeyStates& states, std::span<const uint8_t> message, Hash& out) {
        Hash inner;
        return finish(states.inner.get(), message, inner) && finish(states.outer.get(), inner, out);
    }

    // The HMAC of a message of at most one block under a key used only this once.
    bool signOnce(std::span<const uint8_t> key, std::span<const uint8_t> message, Hash& out) {
        if (key.size() > blockSize || message.size() > blockSize) return false;
        std::array<uint8_t, 2 * blockSize> input;
        padKey(std::span(input).first<blockSize>(), key, innerPad);
        std::memcpy(input.data() + blockSize, message.data(), message.size());
        Hash inner;
        if (!hash(std::span(input).first(blockSize + message.size()), inner)) return false;
        padKey(std::span(input).first<blockSize>(), key, outerPad);
        std::memcpy(input.data() + blockSize, inner.data(), inner.size());
        return hash(std::span(input).first(blockSize + inner.size()), out);
    }

  private:
    static void padKey(std::span<uint8_t, blockSize> pad, std::span<const uint8_t> key, uint8_t value) {
        std::memset(pad.data(), value, pad.size());
        for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    }

    bool finish(const EVP_MD_CTX* prepared, std::span<const uint8_t> message, Hash& out) {
        unsigned int written = 0;
        return EVP_MD_CTX_copy_ex(work.get(), prepared) == 1 &&
               EVP_DigestUpdate(work.get(), message.data(), message.size()) == 1 &&
               EVP_DigestFinal_ex(work.get(), out.data(), &written) == 1 && written == out.size();
    }

    bool hash(std::span<const uint8_t> input, Hash& out) {
        unsigned int written = 0;
        return EVP_DigestInit_ex2(work.get(), sha256(), nullptr) == 1 &&
               EVP_DigestUpdate(work.get(), input.data(), input.size()) == 1 &&
               EVP_DigestFinal_ex(work.get(), out.data(), &written) == 1 && written == out.size();
    }

    DigestContext work{EVP_MD_CTX_new()};
};

// What one thread keeps for its derivations: its HMAC contexts, the prepared states of both
// versions' salts, and room for the states of each derivation's client or server secret.
struct Derivation {
    HMACSHA256 hmac;
    KeyStates v1Salt;
    KeyStates v2Salt;
    KeyStates senderSecret;
    bool valid = hmac.isValid() && hmac.prepare(v1Salt, v1SaltBytes) && hmac.prepare(v2Salt, v2SaltBytes);
};

Derivation* threadDerivation() {
    thread_local Derivation derivation;
    return derivation.valid ? &derivation : nullptr;
}

// TLS 1.3's HKDF-Expand-Label with an empty context: the label is prefixed with "tls13 ". Every
// output here is at most one hash long, so HKDF-Expand is the single HMAC of the label layout
// followed by the counter byte 1, cut to the output's length.
struct Label {
    std::array<uint8_t, 32> bytes{};
    size_t size = 0;

    constexpr Label(std::string_view label, size_t outputSize) {
        constexpr std::string_view prefix = "tls13 ";
        bytes[size++] = static_cast<uint8_t>(outputSize >> 8);
        bytes[size++] = static_cast<uint8_t>(outputSize);
        bytes[size++] = static_cast<uint8_t>(prefix.size() + label.size());
        for (char c : prefix) bytes[size++] = static_cast<uint8_t>(c);
        for (char c : label) bytes[size++] = static_cast<uint8_t>(c);
        bytes[size++] = 0;  // context length
        bytes[size++] = 1;  // the counter of the first and only output block
    }

    std::span<const uint8_t> view() const { return std::span(bytes).first(size); }
};

constexpr Label clientInLabel("client in", hashSize);
constexpr Label serverInLabel("server in", hashSize);
// Version 1's labels, then version 2's: the packet key, the IV and the header-protection key.
constexpr Label keyLabels[2][3] = {{Label("quic key", 16), Label("quic iv", 12), Label("quic hp", 16)},
                                   {Label("quicv2 key", 16), Label("quicv2 iv", 12), Label("quicv2 hp", 16)}};

}  // namespace

std::optional<QUICInitialKeys> QUICInitialKeys::make(Version version, std::span<const uint8_t> connectionID,
                                                     Sender sender) {
    Derivation* derivation = threadDerivation();
    if (derivation == nullptr) return std::nullopt;
    HMACSHA256& hmac = derivation->hmac;
    const bool v2 = version == Version::v2;
    const auto& labels = keyLabels[v2 ? 1 : 0];

    Hash initialSecret;
    Hash senderSecret;
    Hash key;
    Hash iv;
    Hash headerProtectionKey;
    const bool derived =
        hmac.sign(v2 ? derivation->v2Salt : derivation->v1Salt, connectionID, initialSecret) &&
        hmac.signOnce(initialSecret, (sender == Sender::client ? clientInLabel : serverInLabel).view(),
                      senderSecret) &&
        hmac.prepare(derivation->senderSecret, senderSecret) &&
        hmac.sign(derivation->senderSecret, labels[0].view(), key) &&
        hmac.sign(derivation->senderSecret, labels[1].view(), iv) &&
        hmac.sign(derivation->senderSecret, labels[2].view(), headerProtectionKey);
    if (!derived) return std::nullopt;
    auto headerProtection = AES128::fromKey(std::span(headerProtectionKey).first(AES128::keySize));
    if (!headerProtection) return std::nullopt;
    QUICInitialKeys keys{{}, {}, *headerProtection};
    std::memcpy(keys.key.data(), key.data(), keys.key.size());
    std::memcpy(keys.iv.data(), iv.data(), keys.iv.size());
    return keys;
}

}  // namespace tovrin
