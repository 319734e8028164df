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

// Reads the ClientHello out of the first flight a QUIC client sends on one connection. It walks
// the packets of each datagram, keeps the client Initial packets of QUIC versions 1 and 2, removes
// their header protection and opens their payload with the keys anyone can derive from the packet,
// gathers the data of their CRYPTO frames into one stream and reads the ClientHello at its start.
//
// An assembler keeps its state between datagrams, so that a ClientHello spread over several
// datagrams of one flow can be fed to it in turn; it is used by one caller at a time. Every limit
// below is fixed, so one call does bounded work whatever the bytes.
//
// It reads only what the server reads from the same bytes, so that a client cannot make it act
// on a name the server never sees, nor miss one every server reads: a datagram a server discards
// whole (a short header with no connection yet, an unknown version, an oversized connection ID, a
// lone Handshake packet, an Initial that does not open) is unread, fixes nothing and does not count
// as one of the flight's datagrams; the flight's first Initial that opens fixes the connection ID,
// the version and the keys; each packet number is decoded against the largest one read and a
// number read before is not read again; the Initials of a datagram shorter than a client must send
// are not read; within a datagram the walk stops where a server's would; packets a server ignores
// (another connection ID behind the datagram's first packet, another version, an Initial the
// flight's keys do not open) are not read. The one other connection ID whose CRYPTO data counts is
// the one the server chose in its first Initial, when the caller saw it (serverAnswer). Under any
// other ID a server reads the packet only if it chose that ID, so new CRYPTO data there leaves the
// flight without a name while the server's choice is not known (two readings are possible), and a
// packet there changes nothing once it is known, or when its data repeats what was read. CRYPTO
// bytes that differ from those held at the same offset leave the flight without a name.
//
// Where the flight reaches one of the limits below while a server may still read on (more
// datagrams, a longer stream or ClientHello, more ACK ranges or coalesced packets), the outcome is
// limitReached: the reader gave up, not the server, and what the flight names is not known.
class QUICInitialAssembler {
  public:
    // No CRYPTO frame may reach beyond this stream offset.
    static constexpr size_t maxCryptoSize = 16384;
    // Datagrams the flight may be read from (those that carried it); more reach the limit.
    static constexpr int maxDatagrams = 8;
    static constexpr int maxPacketsPerDatagram = 8;
    // A client pads every datagram that carries an Initial to this size, and a server drops the
    // Initials of a shorter one, so they are not read either.
    static constexpr size_t minInitialDatagramSize = 1200;
    static constexpr size_t maxConnectionIDLength = 20;
    static constexpr uint64_t maxAckRanges = 64;
    // The largest ClientHello body; with its 4-byte header it fills the CRYPTO stream's limit.
    static constexpr size_t maxClientHelloLength = 16380;

    using ConnectionID = absl::InlinedVector<uint8_t, maxConnectionIDLength>;

    // The server's first answer to the flight, which the client takes: an Initial that chooses the
    // connection ID the client moves to (and under which the rest of its ClientHello may go on), or
    // a Retry, after which the server keeps nothing of the flight and the client starts a new one
    // under the ID the Retry gives, with that ID's keys.
    struct ServerAnswer {
        enum class Kind : uint8_t { initial, retry };
        Kind kind = Kind::initial;
        ConnectionID connectionID;
        friend bool operator==(const ServerAnswer&, const ServerAnswer&) = default;
    };

    // What identifies a flight read before, once its bytes are let go: its connection IDs, version
    // and the packet numbers it read, against which a datagram under its ID is told apart from a
    // new connection reusing that ID (startsAnotherConnection).
    struct ReadFlight {
        ConnectionID connectionID;
        ConnectionID sourceConnectionID;
        QUICInitialKeys::Version version = QUICInitialKeys::Version::v1;
        std::optional<ConnectionID> serverChosen;
        absl::InlinedVector<uint64_t, 4> packetNumbers;
        friend bool operator==(const ReadFlight&, const ReadFlight&) = default;
    };

    QUICInitialAssembler() = default;

    // Reads one UDP datagram: parsed as soon as the gathered stream holds a whole ClientHello,
    // needMoreData while it does not yet (also for a datagram of only packets a server does not
    // read, such as 0-RTT or reserved-version packets, which may come before the Initial), invalid
    // when the datagram cannot be a client's Initial flight or the flight has become ambiguous,
    // limitReached when it reached a limit of this reader. State changed by a call that ends
    // invalid or limitReached stays changed.
    ParseOutcome<TLSClientHello> consume(std::span<const uint8_t> datagram);

    // The datagrams that changed the flight so far: those it read an Initial from, and one that
    // made it ambiguous. A datagram that leaves this unchanged changed nothing.
    int datagramsRead() const { return datagrams; }

    // The server's answer in a datagram the server sent, once the flight's first Initial was read.
    // Only an answer the client would take counts: of the flight's version and addressed to the
    // client's own ID; an Initial opened with the server's Initial keys, or a Retry whose integrity
    // tag holds, that carries a token and names an ID other than the flight's. None when the
    // datagram holds no such packet (a client takes only the first answer: that is the caller's to
    // keep).
    std::optional<ServerAnswer> serverAnswer(std::span<const uint8_t> datagram) const;

    // Takes the server's first answer, before the datagrams are read: after an Initial, CRYPTO
    // data under the ID it chose counts like that under the flight's first ID; after a Retry the
    // flight is over (the server keeps nothing of it), and later datagrams change nothing.
    void acceptServerAnswer(const ServerAnswer& answer);
    bool isRetried() const { return retried; }

    // The Destination Connection ID of the flight's first Initial that opened, which fixed the
    // connection; none before.
    std::optional<std::span<const uint8_t>> connectionID() const {
        if (!connection) return std::nullopt;
        return std::span<const uint8_t>(connection->connectionID);
    }
    // The client's own connection ID, to which the server answers; none before.
    std::optional<std::span<const uint8_t>> sourceConnectionID() const {
        if (!connection) return std::nullopt;
        return std::span<const uint8_t>(connection->sourceConnectionID);
    }
    // True when the datagram's first packet is addressed to the flight: to its first ID or to the
    // one the server chose.
    bool isAddressedTo(std::span<const uint8_t> connectionID) const;

    // What identifies the flight once read (none before its first Initial opened).
    std::optional<ReadFlight> readFlight() const;

    // The Destination Connection ID of the datagram's first packet, when it is a long-header packet
    // of a version this reader reads, which a server routes by that ID; none for a datagram a
    // server reads nothing of.
    static std::optional<ConnectionID> firstConnectionID(std::span<const uint8_t> datagram);

    // True when a datagram addressed to the flight read starts another connection: its first
    // Initial that opens under the flight's keys carries a packet number the flight read already or
    // another Source Connection ID than the flight's. A client never sends a number twice in one
    // connection nor changes its own ID there, but a new connection under the same ID does both,
    // and a server that let the first connection's ID go reads it as new.
    static bool startsAnotherConnection(const ReadFlight& read, std::span<const uint8_t> datagram);

  private:
    // What the flight's first Initial fixed for the whole flight.
    struct Connection {
        ConnectionID connectionID;
        ConnectionID sourceConnectionID;  // the client's own, to which the server answers
        QUICInitialKeys::Version version;
        QUICInitialKeys keys;
    };
    enum class FramesRead { read, malformed, limitReached };

    // Walks the frames of an opened payload as a server parses them, giving each CRYPTO frame's
    // offset, length and data to onCrypto, which stops the walk (limitReached) by returning false.
    template <class OnCrypto>
    static FramesRead walkFrames(std::span<const uint8_t> payload, OnCrypto&& onCrypto);
    // Walks the frames of an opened payload and writes the CRYPTO data into the stream.
    FramesRead readFrames(std::span<const uint8_t> payload);
    // True when the payload's frames carry CRYPTO bytes the stream does not hold yet, or bytes that
    // differ from those held; false also for a payload that does not walk.
    bool bringsNewCrypto(std::span<const uint8_t> payload) const;
    void writeCrypto(uint64_t offset, std::span<const uint8_t> data);
    ParseOutcome<TLSClientHello> checkClientHello() const;

    std::vector<uint8_t> crypto;    // the CRYPTO stream by offset; bytes not yet received are 0
    std::vector<uint8_t> received;  // one flag per byte of crypto: 1 once it has arrived
    size_t contiguous = 0;          // length of the prefix of the stream received without a gap
    int datagrams = 0;
    std::optional<Connection> connection;  // fixed by the first Initial opened
    std::optional<ConnectionID> serverChosen;
    bool retried = false;
    // The packet numbers read in the Initial space: a client never sends one twice, a server
    // reads each once. At most maxDatagrams times maxPacketsPerDatagram.
    absl::InlinedVector<uint64_t, 16> packetNumbers;
    std::optional<uint64_t> largestPacketNumber;
    // Two readings of the flight disagree, or a server closes the connection on a frame it cannot
    // read: the flight names nothing.
    bool ambiguous = false;
    bool limited = false;    // the flight reached a limit of this reader
};

}  // namespace tovrin
