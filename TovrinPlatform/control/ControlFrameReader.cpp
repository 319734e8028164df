#include "TovrinPlatform/control/ControlFrameReader.h"

#include <algorithm>

#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

namespace {

// Room kept between frames; a reader that took a larger frame gives the rest back.
constexpr size_t keptCapacity = 256 * 1024;

}  // namespace

void ControlFrameReader::append(std::span<const uint8_t> bytes) {
    if (overCap_) return;
    compact();
    // A frame whose length is known takes its room at once, with some to spare for the bytes that
    // follow it in the read that ends it, rather than doubling its room as its bytes come: a large
    // one would hold up to twice its length.
    if (const auto length = partialFrameLength(); length && *length > keptCapacity && *length <= cap_) {
        const size_t wanted =
            std::max(buffer_.size() + bytes.size(), ControlWire::headerSize + size_t{*length} + keptCapacity);
        if (wanted > buffer_.capacity()) buffer_.reserve(wanted);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void ControlFrameReader::compact() {
    if (consumed_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
    if (buffer_.capacity() > keptCapacity && buffer_.size() <= keptCapacity) buffer_.shrink_to_fit();
}

std::optional<uint32_t> ControlFrameReader::partialFrameLength() const {
    if (overCap_ || buffer_.size() - consumed_ < ControlWire::headerSize) return std::nullopt;
    const uint8_t* header = buffer_.data() + consumed_;
    return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
           uint32_t{header[3]};
}

std::optional<std::span<const uint8_t>> ControlFrameReader::next() {
    const auto announced = partialFrameLength();
    if (!announced) return std::nullopt;
    const uint32_t length = *announced;
    const size_t available = buffer_.size() - consumed_;
    const uint8_t* header = buffer_.data() + consumed_;
    if (length > cap_) {
        overCap_ = true;
        buffer_ = {};
        consumed_ = 0;
        return std::nullopt;
    }
    if (available - ControlWire::headerSize < length) return std::nullopt;
    const std::span<const uint8_t> body(header + ControlWire::headerSize, length);
    consumed_ += ControlWire::headerSize + length;
    return body;
}

}  // namespace tovrin
