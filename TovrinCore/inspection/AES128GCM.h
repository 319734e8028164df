#pragma once

#include <cstdint>
#include <span>

namespace tovrin {

// Opening of AES-128-GCM sealed data (16-byte key, 12-byte nonce, 16-byte tag) through the
// crypto library, with the cipher fetched once per process rather than for every packet.
struct AES128GCM {
    static constexpr size_t keySize = 16;
    static constexpr size_t nonceSize = 12;
    static constexpr size_t tagSize = 16;

    // Decrypts ciphertext into plaintext (which must be exactly as long) and checks the tag over
    // the additional data and the ciphertext. False, with plaintext unspecified, when any size is
    // wrong or the tag does not verify.
    static bool open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> additionalData, std::span<const uint8_t> ciphertext,
                     std::span<const uint8_t> tag, std::span<uint8_t> plaintext);
};

}  // namespace tovrin
