#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// SipHash-2-4, fed incrementally. Every hash of this process is keyed by one 128-bit key drawn
// from the system's random source on first use, so hash values of outside input (hosts, apps,
// list ids) cannot be predicted by whoever wrote that input, and are never stored or sent.
class SipHasher {
  public:
    using Key = std::array<uint8_t, 16>;

    // A hasher keyed by the process key.
    SipHasher() noexcept : SipHasher(processKey()) {}
    explicit SipHasher(const Key& key) noexcept;

    void add(uint8_t byte) noexcept {
        pending_ |= uint64_t{byte} << (8 * (length_ & 7));
        ++length_;
        if ((length_ & 7) == 0) {
            compress(pending_);
            pending_ = 0;
        }
    }
    void add(std::string_view bytes) noexcept;
    void addU64(uint64_t value) noexcept;

    // The hash of everything added so far; the hasher itself is left unchanged.
    uint64_t finish() const noexcept;

    static const Key& processKey() noexcept;

  private:
    void compress(uint64_t word) noexcept;

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t pending_ = 0;
    uint64_t length_ = 0;
};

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
