#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "TovrinCore/inspection/ParseOutcome.h"
#include "TovrinCore/inspection/TLSClientHello.h"

namespace tovrin {

// Reads the server name out of the first outbound bytes of a TLS connection. Stateless: every call
// gets all bytes gathered so far, from the flow's first byte, and the same input always gives the
// same answer. Work is linear in the input and bounded by the limits below.
struct TLSClientHelloParser {
    // Largest ClientHello read, its 4-byte handshake header included: every one its own length
    // fields allow (a session ID of 32 bytes, 2^16 - 2 bytes of cipher suites, 255 compression
    // methods, 2^16 - 1 bytes of extensions), the limit OpenSSL (and so Node) applies. No common
    // server library reads a longer one.
    static constexpr size_t maxHandshakeSize = 4 + 131396;
    // Records walked for one ClientHello, empty ones included: a bound of the reader's work, which
    // servers do not share, above the count of records a 16 KB stream can hold. A ClientHello
    // spread over more records is given up as limitReached.
    static constexpr size_t maxRecords = 4096;
    // A record's fragment is at most 2^14 + 256 bytes.
    static constexpr size_t maxRecordLength = 16640;
    // The most stream bytes one ClientHello's records take within those bounds: the records'
    // headers, the message, and the rest of the record it ends in. An incomplete ClientHello never
    // needs more; the window for the ClientHello after a HelloRetryRequest is as large again,
    // counted from the end of the first one's records.
    static constexpr size_t maxStreamSize = maxRecords * 5 + maxHandshakeSize + maxRecordLength;

    // Walks the TLS records at the start of a TCP stream and reads the first handshake message.
    static ParseOutcome<TLSClientHello> parse(std::span<const uint8_t> stream);

    // Reads the ClientHello a client sends after a HelloRetryRequest: the second handshake message
    // of the stream, after the first ClientHello (which parse reads). A server waiting for it passes
    // over change_cipher_spec and application_data records (RFC 8446, sections 5 and 4.2.10), and
    // so does this reader. Its records are walked within the bounds of the first one's, counted
    // from the end of the first one's records: a second ClientHello beyond them is limitReached.
    static ParseOutcome<TLSClientHello> parseAfterRetry(std::span<const uint8_t> stream);

    // Where the records that carry the stream's first ClientHello end: the window of the one
    // after a HelloRetryRequest begins there. None while that ClientHello is not whole.
    static std::optional<size_t> firstHelloEnd(std::span<const uint8_t> stream);

    // Reads exactly one handshake message (type, 24-bit length, body), as carried in QUIC CRYPTO
    // frames. Never answers needMoreData: the message must be whole.
    static ParseOutcome<TLSClientHello> parseHandshakeMessage(std::span<const uint8_t> message);
};

}  // namespace tovrin
