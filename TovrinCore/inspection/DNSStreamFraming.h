#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovrin {

// DNS messages carried over TCP (RFC 1035 section 4.2.2, RFC 7766 section 8): each message follows
// a two-byte length in network byte order, so one read may hold several messages (pipelined
// answers) and one message may take several reads. A reader that starts at a message's length
// field learns how far that message reaches; a client reads nothing of it before its last byte.
struct DNSStreamFraming {
    static constexpr size_t lengthBytes = 2;
    // The longest framed message: the length field and the most it can announce.
    static constexpr size_t maxFramedLength = lengthBytes + 0xFFFF;

    // The length of the framed message `stream` begins with, its length field included; none while
    // the stream holds less than the length field.
    static std::optional<size_t> framedLength(std::span<const uint8_t> stream);
    // The message `framed` carries when it is exactly one framed message, length field and all;
    // none otherwise.
    static std::optional<std::span<const uint8_t>> message(std::span<const uint8_t> framed);
};

}  // namespace tovrin
