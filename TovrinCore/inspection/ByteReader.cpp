/*
 * Clamps sub-reader bounds and decodes QUIC varints on top of the header's checked reads.
 */
#include "TovrinCore/inspection/ByteReader.h"

namespace tovrin {

ByteReader::ByteReader(std::span<const uint8_t> whole, size_t first, size_t end)
    : base_(whole.data()), position_(first), end_(end) {
    if (end_ > whole.size()) end_ = whole.size();
    if (position_ > end_) position_ = end_;
}

std::optional<uint64_t> ByteReader::quicVarint() {
    if (isAtEnd()) return std::nullopt;
    // The top two bits give the length: a first byte 0x40 reads 2 bytes, keeping 14 value bits.
    const int64_t length = int64_t{1} << (base_[position_] >> 6);
    auto value = bigEndian(length);
    if (!value) return std::nullopt;
    const int valueBits = static_cast<int>(length * 8 - 2);
    return *value & ((uint64_t{1} << valueBits) - 1);
}

}  // namespace tovrin
