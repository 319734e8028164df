#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "TovrinPlatform/packets/TransportSegment.h"
#include "TovrinPlatform/testing/PacketBuilder.h"

namespace tovrin {

// The packets of one TCP connection for tests: the handshake, each side's bytes at chosen offsets
// of its stream (so segments can be sent out of order, again or overlapping), FINs and resets.
class TCPConversation {
  public:
    TCPConversation(PacketBuilder builder, PacketBuilder::Endpoint client, PacketBuilder::Endpoint server,
                    uint32_t clientFirstSequence = 1000, uint32_t serverFirstSequence = 500000)
        : builder_(builder),
          client_(client),
          server_(server),
          clientSequence_(clientFirstSequence),
          serverSequence_(serverFirstSequence) {}

    std::vector<uint8_t> syn(std::span<const uint8_t> payload = {}) const {
        return builder_.tcp(client_, server_, clientSequence_, TransportSegment::syn, payload);
    }
    std::vector<uint8_t> synAck() const {
        return builder_.tcp(server_, client_, serverSequence_, TransportSegment::syn | TransportSegment::ack,
                            {}, clientSequence_ + 1);
    }
    std::vector<uint8_t> ack() const { return client(0, {}); }

    // A side's bytes starting at `offset` of its stream (0: the first byte after its SYN).
    std::vector<uint8_t> client(uint64_t offset, std::span<const uint8_t> bytes, uint8_t flags = 0) const {
        return builder_.tcp(client_, server_, sequence(clientSequence_, offset),
                            flags | TransportSegment::ack, bytes, serverSequence_ + 1);
    }
    std::vector<uint8_t> server(uint64_t offset, std::span<const uint8_t> bytes, uint8_t flags = 0) const {
        return builder_.tcp(server_, client_, sequence(serverSequence_, offset),
                            flags | TransportSegment::ack, bytes, clientSequence_ + 1);
    }
    std::vector<uint8_t> clientFin(uint64_t offset) const {
        return client(offset, {}, TransportSegment::fin);
    }
    std::vector<uint8_t> serverFin(uint64_t offset) const {
        return server(offset, {}, TransportSegment::fin);
    }
    std::vector<uint8_t> clientReset(uint64_t offset) const {
        return client(offset, {}, TransportSegment::rst);
    }

  private:
    static uint32_t sequence(uint32_t first, uint64_t offset) {
        return first + 1 + static_cast<uint32_t>(offset);
    }

    PacketBuilder builder_;
    PacketBuilder::Endpoint client_;
    PacketBuilder::Endpoint server_;
    uint32_t clientSequence_;
    uint32_t serverSequence_;
};

}  // namespace tovrin
