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
class QUICInitialAssembler {
  public:
    // No CRYPTO frame may reach beyond this stream offset.
    static constexpr size_t maxCryptoSize = 16384;
    // Calls of consume beyond this many are invalid.
    static constexpr int maxDatagrams = 8;
    static constexpr int maxPacketsPerDatagram = 8;
    static constexpr size_t maxConnectionIDLength = 20;
    static constexpr uint64_t maxAckRanges = 64;
    // The largest ClientHello body; with its 4-byte header it fills the CRYPTO stream's limit.
    static constexpr size_t maxClientHelloLength = 16380;

    QUICInitialAssembler() = default;

    // Reads one UDP datagram: parsed as soon as the gathered stream holds a whole ClientHello,
    // needMoreData while it does not yet (also for a datagram of only 0-RTT or reserved-version
    // packets, which may come before the Initial), invalid when the datagram cannot be a client's
    // Initial flight. State changed by a call that ends invalid stays changed.
    ParseOutcome<TLSClientHello> consume(std::span<const uint8_t> datagram);

  private:
    using ConnectionID = absl::InlinedVector<uint8_t, maxConnectionIDLength>;
    struct CachedKeys {
        ConnectionID connectionID;
        QUICInitialKeys::Version version;
        QUICInitialKeys keys;
    };

    // Removes header protection from the Initial packet [packetStart, packetEnd) whose packet
    // number starts at numberStart, and opens its payload into plaintext, with the flow's keys or
    // else those of the packet's own connection ID. False on any failure.
    bool open(std::span<const uint8_t> datagram, size_t packetStart, size_t numberStart, size_t packetEnd,
              std::span<const uint8_t> connectionID, QUICInitialKeys::Version version,
              std::vector<uint8_t>& plaintext);
    bool readFrames(std::span<const uint8_t> payload);
    void writeCrypto(uint64_t offset, std::span<const uint8_t> data);
    ParseOutcome<TLSClientHello> checkClientHello() const;

    std::vector<uint8_t> crypto;    // the CRYPTO stream by offset; bytes not yet received are 0
    std::vector<uint8_t> received;  // one flag per byte of crypto: 1 once it has arrived
    size_t contiguous = 0;          // length of the prefix of the stream received without a gap
    int datagrams = 0;
    std::optional<CachedKeys> cachedKeys;  // the keys that opened the latest Initial read
};

}  // namespace tovrin
