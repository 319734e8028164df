#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "TovrinCore/inspection/ParseOutcome.h"
#include "TovrinCore/inspection/QUICInitialKeys.h"
#include "TovrinCore/inspection/TLSClientHello.h"

namespace tovrin {

// Reads the ClientHello out of the first datagrams a QUIC client sends. It walks the packets of
// each datagram, keeps the client Initial packets of QUIC versions 1 and 2, removes their header
// protection and opens their payload with the keys anyone can derive from the packet, gathers the
// data of their CRYPTO frames into one stream and reads the ClientHello at its start.
//
// An assembler keeps its state between datagrams, so that a ClientHello spread over several
// datagrams of one flow can be fed to it in turn; it is used by one caller at a time. Every limit
// below is fixed, so one call does bounded work whatever the bytes.
//
// It reads only what the server reads from the same bytes, so that a client cannot make it act
// on a name the server never sees, nor miss one every server reads: a datagram a server discards
// whole (a short header with no connection yet, an unknown version, an oversized connection ID, a
// lone Handshake packet, an Initial that does not open) is unread and fixes nothing; the flow's
// first Initial that opens fixes the connection ID, the version and the keys; each packet number
// is decoded against the largest one read and a number read before is not read again; the
// Initials of a datagram shorter than a client must send are not read; within a datagram the walk
// stops where a server's would; packets a server ignores (another connection ID behind the
// datagram's first packet, another version, an Initial the flow's keys do not open) are not read.
// Where two readings disagree (CRYPTO bytes that differ from those held at the same offset, or
// CRYPTO data under a connection ID the server may or may not have chosen) the flight names
// nothing. The one other connection ID whose CRYPTO data counts is the one the server chose in its
// first Initial, when the caller saw it (serverConnectionID).
class QUICInitialAssembler {
  public:
    // No CRYPTO frame may reach beyond this stream offset.
    static constexpr size_t maxCryptoSize = 16384;
    // Calls of consume beyond this many are invalid.
    static constexpr int maxDatagrams = 8;
    static constexpr int maxPacketsPerDatagram = 8;
    // A client pads every datagram that carries an Initial to this size, and a server drops the
    // Initials of a shorter one, so they are not read either.
    static constexpr size_t minInitialDatagramSize = 1200;
    static constexpr size_t maxConnectionIDLength = 20;
    static constexpr uint64_t maxAckRanges = 64;
    // The largest ClientHello body; with its 4-byte header it fills the CRYPTO stream's limit.
    static constexpr size_t maxClientHelloLength = 16380;

    QUICInitialAssembler() = default;

    // Reads one UDP datagram: parsed as soon as the gathered stream holds a whole ClientHello,
    // needMoreData while it does not yet (also for a datagram of only packets a server does not
    // read, such as 0-RTT or reserved-version packets, which may come before the Initial), invalid
    // when the datagram cannot be a client's Initial flight or the flight has become ambiguous.
    // State changed by a call that ends invalid stays changed.
    ParseOutcome<TLSClientHello> consume(std::span<const uint8_t> datagram);

    // The Source Connection ID of the server's first Initial in a datagram the server sent, once
    // the flow's first Initial was read: the ID a client moves to (only the server's first Initial
    // moves it), so that CRYPTO data under it is the client's. Only an Initial the client would
    // take counts: of the flow's version, addressed to the client's own ID, and opened with the
    // server's Initial keys. None when the datagram holds no such packet.
    std::optional<std::vector<uint8_t>> serverConnectionID(std::span<const uint8_t> datagram) const;

    // The Destination Connection ID of the flow's first Initial that opened, which fixed the
    // connection; none before.
    std::optional<std::span<const uint8_t>> connectionID() const {
        if (!connection) return std::nullopt;
        return std::span<const uint8_t>(connection->connectionID);
    }

    // Reads CRYPTO data under id like that under the flow's first connection ID: id is what
    // serverConnectionID found in the server's first Initial. Given before the datagrams are read.
    void acceptServerConnectionID(std::span<const uint8_t> id);

  private:
    using ConnectionID = absl::InlinedVector<uint8_t, maxConnectionIDLength>;
    // What the flow's first Initial fixed for the whole flow.
    struct Connection {
        ConnectionID connectionID;
        ConnectionID sourceConnectionID;  // the client's own, to which the server answers
        QUICInitialKeys::Version version;
        QUICInitialKeys keys;
    };

    // Walks the frames of an opened payload; CRYPTO data is written into the stream only when
    // mayCarryCrypto, and otherwise makes the flight ambiguous. False when the payload is malformed.
    bool readFrames(std::span<const uint8_t> payload, bool mayCarryCrypto);
    void writeCrypto(uint64_t offset, std::span<const uint8_t> data);
    ParseOutcome<TLSClientHello> checkClientHello() const;

    std::vector<uint8_t> crypto;    // the CRYPTO stream by offset; bytes not yet received are 0
    std::vector<uint8_t> received;  // one flag per byte of crypto: 1 once it has arrived
    size_t contiguous = 0;          // length of the prefix of the stream received without a gap
    int datagrams = 0;
    std::optional<Connection> connection;  // fixed by the first Initial opened
    std::optional<ConnectionID> serverChosen;
    // The packet numbers read in the Initial space: a client never sends one twice, a server
    // reads each once. At most maxDatagrams times maxPacketsPerDatagram.
    absl::InlinedVector<uint64_t, 16> packetNumbers;
    std::optional<uint64_t> largestPacketNumber;
    bool ambiguous = false;  // two readings of the flight disagree: it names nothing
};

}  // namespace tovrin
