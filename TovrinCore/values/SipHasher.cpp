#include "TovrinCore/values/SipHasher.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace tovrin {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

inline void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

uint64_t readLittleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

SipHasher::Key drawProcessKey() {
    SipHasher::Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without a random key every table keyed by outside input could be flooded; a filter
        // must not run that way.
        std::abort();
    }
    return key;
}

}  // namespace

SipHasher::SipHasher(const Key& key) noexcept {
    const uint64_t k0 = readLittleEndian(key.data());
    const uint64_t k1 = readLittleEndian(key.data() + 8);
    v0_ = k0 ^ 0x736f6d6570736575ULL;
    v1_ = k1 ^ 0x646f72616e646f6dULL;
    v2_ = k0 ^ 0x6c7967656e657261ULL;
    v3_ = k1 ^ 0x7465646279746573ULL;
}

const SipHasher::Key& SipHasher::processKey() noexcept {
    static const Key key = drawProcessKey();
    return key;
}

void SipHasher::add(std::string_view bytes) noexcept {
    for (char c : bytes) add(static_cast<uint8_t>(c));
}

void SipHasher::addU64(uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) add(static_cast<uint8_t>(value >> (8 * i)));
}

void SipHasher::compress(uint64_t word) noexcept {
    v3_ ^= word;
    sipRound(v0_, v1_, v2_, v3_);
    sipRound(v0_, v1_, v2_, v3_);
    v0_ ^= word;
}

uint64_t SipHasher::finish() const noexcept {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t last = pending_ | (length_ << 56);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tovrin
