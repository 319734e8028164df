#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/ParseOutcome.h"

namespace tovrin {

// Reads what a TLS server answered a ClientHello with, from the first bytes it sent: a ServerHello,
// or a HelloRetryRequest, by which a TLS 1.3 server asks the client for a second ClientHello
// (RFC 8446, section 4.1.4). Stateless: every call gets all bytes gathered so far, from the first
// byte the server sent; the same input always gives the same answer.
struct TLSServerHelloParser {
    enum class Reply : uint8_t { serverHello, helloRetryRequest };

    // Once the stream holds this many bytes, an incomplete answer is invalid.
    static constexpr size_t maxStreamSize = 16544;

    // parsed: what the server's first handshake message is. invalid: the server's first bytes are
    // not a ServerHello in handshake records (an alert, another message, another protocol).
    static ParseOutcome<Reply> parse(std::span<const uint8_t> stream);
};

}  // namespace tovrin
