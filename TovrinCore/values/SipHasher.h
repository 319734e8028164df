#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tovrin {

using SipKey = std::array<uint8_t, 16>;

// The one 128-bit key of this process, drawn from the system's random source on first use.
const SipKey& processSipKey() noexcept;

// SipHash with C compression and D finalization rounds, fed incrementally. Every hash of this
// process is keyed by the process key, so hash values of outside input (hosts, apps, list ids)
// cannot be predicted by whoever wrote that input, and are never stored or sent.
template <int C, int D>
class BasicSipHasher {
  public:
    using Key = SipKey;

    // A hasher keyed by the process key.
    BasicSipHasher() noexcept : BasicSipHasher(processHasher()) {}
    explicit BasicSipHasher(const Key& key) noexcept {
        const uint64_t k0 = readLittleEndian(key.data());
        const uint64_t k1 = readLittleEndian(key.data() + 8);
        v0_ = k0 ^ 0x736f6d6570736575ULL;
        v1_ = k1 ^ 0x646f72616e646f6dULL;
        v2_ = k0 ^ 0x6c7967656e657261ULL;
        v3_ = k1 ^ 0x7465646279746573ULL;
    }

    void add(uint8_t byte) noexcept {
        pending_ |= uint64_t{byte} << (8 * (length_ & 7));
        ++length_;
        if ((length_ & 7) == 0) {
            compress(pending_);
            pending_ = 0;
        }
    }
    // The bytes in order, eight at a time where they fill whole words: the same as adding them
    // one by one, at a fraction of the cost (hash tables keyed by apps and hosts hash them on
    // every lookup).
    void add(std::string_view bytes) noexcept {
        const char* at = bytes.data();
        size_t left = bytes.size();
        for (; left > 0 && (length_ & 7) != 0; --left) add(static_cast<uint8_t>(*at++));
        for (; left >= 8; left -= 8, at += 8) addWord(readLittleEndian(reinterpret_cast<const uint8_t*>(at)));
        // The last bytes start a word of their own: one load rather than a byte at a time.
        if (left > 0) {
            uint64_t tail = 0;
            std::memcpy(&tail, at, left);
            if constexpr (std::endian::native == std::endian::big) tail = __builtin_bswap64(tail);
            addTail(tail, static_cast<unsigned>(left));
        }
    }
    // The value's eight bytes, lowest first.
    void addU64(uint64_t value) noexcept {
        const unsigned held = static_cast<unsigned>(length_ & 7);
        if (held == 0) {
            addWord(value);
            return;
        }
        // The value's first bytes complete the pending word; its last `held` bytes are pending.
        compress(pending_ | (value << (8 * held)));
        pending_ = value >> (64 - 8 * held);
        length_ += 8;
    }

    // Eight bytes at once, the first byte in the lowest bits: the same as adding them one by one,
    // for a hasher that has taken a multiple of eight bytes so far.
    void addWord(uint64_t word) noexcept {
        compress(word);
        length_ += 8;
    }
    // The last 0 to 7 bytes, the first in the lowest bits (the other bits zero), for a hasher that
    // has taken a multiple of eight bytes so far; the same as adding them one by one.
    void addTail(uint64_t bytes, unsigned count) noexcept {
        pending_ = bytes;
        length_ += count;
    }

    // The hash of everything added so far; the hasher itself is left unchanged.
    uint64_t finish() const noexcept {
        uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        const uint64_t last = pending_ | (length_ << 56);
        v3 ^= last;
        for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
        v0 ^= last;
        v2 ^= 0xff;
        for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

    static const Key& processKey() noexcept { return processSipKey(); }

  private:
    // A fresh hasher under the process key, keyed once so that new hashers only copy its state.
    static const BasicSipHasher& processHasher() noexcept {
        static const BasicSipHasher hasher(processSipKey());
        return hasher;
    }
    static uint64_t readLittleEndian(const uint8_t* bytes) noexcept {
        uint64_t value;
        std::memcpy(&value, bytes, sizeof(value));
        if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
        return value;
    }
    static constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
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
    void compress(uint64_t word) noexcept {
        v3_ ^= word;
        for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
        v0_ ^= word;
    }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t pending_ = 0;
    uint64_t length_ = 0;
};

// SipHash-2-4: the hasher of hash tables keyed by outside input.
using SipHasher = BasicSipHasher<2, 4>;
// SipHash-1-3: the cheaper variant for the label keys of the domain trie, which hash every label
// of every flow's host; still keyed, so lists cannot be made to collide on purpose.
using SipHasher13 = BasicSipHasher<1, 3>;

// Hashing of values: a type joins by declaring `friend void hashAppend(SipHasher&, const T&)`.
inline void hashAppend(SipHasher& hasher, std::string_view text) noexcept {
    hasher.add(text);
    // The length ends the text so that ("ab","c") and ("a","bc") hash apart.
    hasher.addU64(text.size());
}
inline void hashAppend(SipHasher& hasher, const std::string& text) noexcept {
    hashAppend(hasher, std::string_view(text));
}
inline void hashAppend(SipHasher& hasher, const char* text) noexcept {
    hashAppend(hasher, std::string_view(text));
}

// The hasher of every hash table whose keys come from outside. Transparent, so that a table of
// std::string can be searched with a std::string_view.
struct KeyedHash {
    using is_transparent = void;
    template <class T>
    size_t operator()(const T& value) const noexcept {
        SipHasher hasher;
        hashAppend(hasher, value);
        return static_cast<size_t>(hasher.finish());
    }
};

}  // namespace tovrin
