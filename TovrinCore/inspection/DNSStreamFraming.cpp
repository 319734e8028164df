/*
 * Reads the big-endian two-byte prefix of TCP-carried DNS to say how far a message reaches, and
 * accepts only a span that is exactly one such message.
 */
#include "TovrinCore/inspection/DNSStreamFraming.h"

namespace tovrin {

std::optional<size_t> DNSStreamFraming::framedLength(std::span<const uint8_t> stream) {
    if (stream.size() < lengthBytes) return std::nullopt;
    // For example, bytes 0x01 0x02 announce 258 message bytes, so the framed length is 260.
    return lengthBytes + (size_t{stream[0]} << 8 | size_t{stream[1]});
}

std::optional<std::span<const uint8_t>> DNSStreamFraming::message(std::span<const uint8_t> framed) {
    const std::optional<size_t> length = framedLength(framed);
    if (!length || *length != framed.size()) return std::nullopt;
    return framed.subspan(lengthBytes);
}

}  // namespace tovrin
