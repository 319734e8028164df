#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovrin {

// A cursor over untrusted bytes. Every read that does not fit answers none (or false) and leaves
// the cursor where it was, so a reader built on it turns every truncation into an ordinary
// outcome. Positions are offsets into the outermost sequence, also in sub-readers, so that
// offsets inside a message (DNS compression pointers) can be compared with them directly.
//
// The reader does not own its bytes: the caller keeps them alive while it reads.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> bytes)
        : base_(bytes.data()), position_(0), end_(bytes.size()) {}
    // A reader over whole[first, end), starting at first; first <= end <= whole.size().
    ByteReader(std::span<const uint8_t> whole, size_t first, size_t end);

    int64_t position() const { return static_cast<int64_t>(position_); }
    int64_t remaining() const { return static_cast<int64_t>(end_ - position_); }
    bool isAtEnd() const { return position_ == end_; }

    std::optional<uint8_t> u8() {
        if (!fits(1)) return std::nullopt;
        return base_[position_++];
    }
    std::optional<int> u16() {
        if (end_ - position_ < 2) return std::nullopt;
        return static_cast<int>(bigEndianAt<2>());
    }
    std::optional<int> u24() {
        if (end_ - position_ < 3) return std::nullopt;
        return static_cast<int>(bigEndianAt<3>());
    }
    std::optional<uint32_t> u32() {
        if (end_ - position_ < 4) return std::nullopt;
        return static_cast<uint32_t>(bigEndianAt<4>());
    }
    // A QUIC variable-length integer (RFC 9000, section 16); a non-shortest encoding is accepted.
    std::optional<uint64_t> quicVarint();

    bool skip(int64_t count) {
        if (!fits(count)) return false;
        position_ += static_cast<size_t>(count);
        return true;
    }
    // The next count bytes, without copying.
    std::optional<std::span<const uint8_t>> take(int64_t count) {
        if (!fits(count)) return std::nullopt;
        std::span<const uint8_t> view(base_ + position_, static_cast<size_t>(count));
        position_ += static_cast<size_t>(count);
        return view;
    }
    // A reader over the next count bytes; this reader moves past them.
    std::optional<ByteReader> sub(int64_t count) {
        if (!fits(count)) return std::nullopt;
        ByteReader child(base_, position_, position_ + static_cast<size_t>(count));
        position_ += static_cast<size_t>(count);
        return child;
    }

  private:
    ByteReader(const uint8_t* base, size_t position, size_t end)
        : base_(base), position_(position), end_(end) {}

    // count bytes as one big-endian value, or none (without moving) when they do not fit.
    std::optional<uint64_t> bigEndian(int64_t count) {
        if (!fits(count)) return std::nullopt;
        uint64_t value = 0;
        for (int64_t i = 0; i < count; ++i) value = (value << 8) | base_[position_ + static_cast<size_t>(i)];
        position_ += static_cast<size_t>(count);
        return value;
    }
    // The next count bytes as one big-endian value; the caller has checked that they fit.
    template <int count>
    uint64_t bigEndianAt() {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 8) | base_[position_ + static_cast<size_t>(i)];
        position_ += count;
        return value;
    }
    bool fits(int64_t count) const { return count >= 0 && count <= remaining(); }

    const uint8_t* base_;  // index 0 of the outermost sequence
    size_t position_;
    size_t end_;
};

}  // namespace tovrin
