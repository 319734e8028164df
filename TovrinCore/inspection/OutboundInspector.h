#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TovrinCore/inspection/SNIInspection.h"

namespace tovrin {

// The filter's one entry for the server name a flow's first outbound bytes carry: it runs the
// matching wire reader over all bytes gathered so far and folds the reader's outcome into what the
// filter acts on. Stateless.
struct OutboundInspector {
    // A UDP buffer longer than this is not inspected: a client's Initial flight fits well within it.
    static constexpr size_t maxQUICBytes = 12000;

    // The TLS ClientHello of a TCP stream.
    static SNIInspection tls(std::span<const uint8_t> stream);
    // The Host header of an HTTP/1 request on a TCP stream.
    static SNIInspection http(std::span<const uint8_t> stream);
    // The ClientHello of a QUIC client's Initial packets, the flow's outbound bytes read as one
    // datagram.
    static SNIInspection quic(std::span<const uint8_t> buffer);
    // The same over a UDP flow's outbound datagrams gathered so far, joined in buffer:
    // datagramEnds says where each of the first datagrams ends, in rising order, and whatever
    // follows the last of them is read as one more datagram. The datagrams are read in turn by
    // one reader, so its limit on datagrams holds here too. serverConnectionID, when given, is the
    // one the server chose in its first Initial (quicServerConnectionID): the client's CRYPTO data
    // under it counts.
    static SNIInspection quic(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
                              std::optional<std::span<const uint8_t>> serverConnectionID = std::nullopt);
    // quic, with the connection ID the client's first Initial that opened fixed, if any.
    struct QUICReading {
        SNIInspection inspection;
        std::optional<std::vector<uint8_t>> connectionID = std::nullopt;
    };
    static QUICReading readQUIC(std::span<const uint8_t> buffer, std::span<const size_t> datagramEnds,
                                std::optional<std::span<const uint8_t>> serverConnectionID = std::nullopt);
    // The connection ID the server chose in its first Initial, read from a datagram the server
    // sent, for the client's datagrams gathered so far (buffer and datagramEnds as above); none
    // when the datagram holds no Initial that answers them.
    static std::optional<std::vector<uint8_t>> quicServerConnectionID(std::span<const uint8_t> buffer,
                                                                      std::span<const size_t> datagramEnds,
                                                                      std::span<const uint8_t> inbound);
};

}  // namespace tovrin
