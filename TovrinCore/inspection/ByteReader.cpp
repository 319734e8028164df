#include "TovrinCore/inspection/ByteReader.h"

namespace tovrin {

ByteReader::ByteReader(std::span<const uint8_t> whole, size_t first, size_t end)
    : base_(whole.data()), position_(first), end_(end) {
    if (end_ > whole.size()) end_ = whole.size();
    if (position_ > end_) position_ = end_;
}

std::optional<uint64_t> ByteReader::bigEndian(int64_t count) {
    if (!fits(count)) return std::nullopt;
    uint64_t value = 0;
    for (int64_t i = 0; i < count; ++i) value = (value << 8) | base_[position_ + static_cast<size_t>(i)];
    position_ += static_cast<size_t>(count);
    return value;
}

std::optional<uint8_t> ByteReader::u8() {
    if (auto v = bigEndian(1)) return static_cast<uint8_t>(*v);
    return std::nullopt;
}

std::optional<int> ByteReader::u16() {
    if (auto v = bigEndian(2)) return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<int> ByteReader::u24() {
    if (auto v = bigEndian(3)) return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<uint32_t> ByteReader::u32() {
    if (auto v = bigEndian(4)) return static_cast<uint32_t>(*v);
    return std::nullopt;
}

std::optional<uint64_t> ByteReader::quicVarint() {
    if (isAtEnd()) return std::nullopt;
    const int64_t length = int64_t{1} << (base_[position_] >> 6);
    auto value = bigEndian(length);
    if (!value) return std::nullopt;
    const int valueBits = static_cast<int>(length * 8 - 2);
    return *value & ((uint64_t{1} << valueBits) - 1);
}

bool ByteReader::skip(int64_t count) {
    if (!fits(count)) return false;
    position_ += static_cast<size_t>(count);
    return true;
}

std::optional<std::span<const uint8_t>> ByteReader::take(int64_t count) {
    if (!fits(count)) return std::nullopt;
    std::span<const uint8_t> view(base_ + position_, static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return view;
}

std::optional<ByteReader> ByteReader::sub(int64_t count) {
    if (!fits(count)) return std::nullopt;
    ByteReader child(base_, position_, position_ + static_cast<size_t>(count));
    position_ += static_cast<size_t>(count);
    return child;
}

}  // namespace tovrin
