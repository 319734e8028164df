#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/ParseOutcome.h"
#include "TovrinCore/inspection/TLSClientHello.h"

namespace tovrin {

// Reads the server name out of the first outbound bytes of a TLS connection. Stateless: every call
// gets all bytes gathered so far, from the flow's first byte, and the same input always gives the
// same answer. Work is linear in the input and bounded by the limits below.
struct TLSClientHelloParser {
    // Largest ClientHello accepted, its 4-byte handshake header included.
    static constexpr size_t maxHandshakeSize = 16384;
    // Once a stream holds this many bytes, an incomplete ClientHello is invalid: waiting for more
    // would hold the flow's bytes past their limit.
    static constexpr size_t maxStreamSize = 16544;
    // A record's fragment is at most 2^14 + 256 bytes. Records are walked while they begin within
    // maxStreamSize bytes, so their number is bounded by the stream window, not counted.
    static constexpr size_t maxRecordLength = 16640;

    // Walks the TLS records at the start of a TCP stream and reads the first handshake message.
    static ParseOutcome<TLSClientHello> parse(std::span<const uint8_t> stream);

    // Reads the ClientHello a client sends after a HelloRetryRequest: the second handshake message
    // of the stream, after the first ClientHello (which parse reads). A server waiting for it passes
    // over change_cipher_spec and application_data records (RFC 8446, sections 5 and 4.2.10), and
    // so does this reader. The stream window is the same as parse's.
    static ParseOutcome<TLSClientHello> parseAfterRetry(std::span<const uint8_t> stream);

    // Reads exactly one handshake message (type, 24-bit length, body), as carried in QUIC CRYPTO
    // frames. Never answers needMoreData: the message must be whole.
    static ParseOutcome<TLSClientHello> parseHandshakeMessage(std::span<const uint8_t> message);
};

}  // namespace tovrin
