/*
 * Buffers incoming bytes and yields length-prefixed frame bodies from the front. The front is
 * compacted only in append, so spans returned by next stay valid until then.
 */
#include "TovrinPlatform/ControlFrameReader.h"

#include "TovrinPlatform/ControlWire.h"

namespace tovrin {

void ControlFrameReader::append(std::span<const uint8_t> bytes) {
    if (overCap_) return;
    // Bytes of frames already handed out are dropped here rather than in next, where dropping them
    // would invalidate returned spans.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::span<const uint8_t>> ControlFrameReader::next() {
    if (overCap_) return std::nullopt;
    const size_t available = buffer_.size() - consumed_;
    if (available < ControlWire::headerSize) return std::nullopt;
    const uint8_t* header = buffer_.data() + consumed_;
    // The length is big-endian: for example, bytes 00 00 01 02 give 258.
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                            (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    if (length > ControlWire::maximumBodySize) {
        overCap_ = true;
        buffer_ = {};
        consumed_ = 0;
        return std::nullopt;
    }
    // Nothing is consumed yet, so the header is read again once more bytes arrive.
    if (available - ControlWire::headerSize < length) return std::nullopt;
    const std::span<const uint8_t> body(header + ControlWire::headerSize, length);
    consumed_ += ControlWire::headerSize + length;
    return body;
}

}  // namespace tovrin
