#include "TovrinCore/inspection/QUICInitialAssembler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <absl/container/inlined_vector.h>

#include "TovrinCore/inspection/AES128GCM.h"
#include "TovrinCore/inspection/ByteReader.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<TLSClientHello>;

constexpr uint8_t longHeaderBit = 0x80;
constexpr uint8_t fixedBit = 0x40;
constexpr size_t sampleOffset = 4;  // the header-protection sample starts 4 bytes into the packet number
constexpr size_t sampleSize = 16;
constexpr size_t tagSize = AES128GCM::tagSize;
constexpr uint8_t clientHelloType = 1;

enum FrameType : uint8_t { padding = 0x00, ping = 0x01, ack = 0x02, ackECN = 0x03, cryptoFrame = 0x06 };

std::optional<QUICInitialKeys::Version> versionOf(uint32_t number) {
    if (number == QUICInitialKeys::v1Number) return QUICInitialKeys::Version::v1;
    if (number == QUICInitialKeys::v2Number) return QUICInitialKeys::Version::v2;
    return std::nullopt;
}

// The Initial packet type differs between the versions (version 2 renumbered the types).
uint8_t initialTypeOf(QUICInitialKeys::Version version) {
    return version == QUICInitialKeys::Version::v1 ? 0 : 1;
}

// Versions of the form 0x?a?a?a?a are reserved for clients that want to force version
// negotiation before they send their real Initial.
bool isReservedVersion(uint32_t number) {
    return (number & 0x0F0F0F0F) == 0x0A0A0A0A;
}

// 0-RTT packets may come before the Initial that carries the ClientHello; version 2 renumbered them.
uint8_t zeroRTTTypeOf(QUICInitialKeys::Version version) {
    return version == QUICInitialKeys::Version::v1 ? 1 : 2;
}

// The end of the run of zero bytes that starts at from. Clients pad their first datagrams to 1200
// bytes with PADDING frames (zero bytes), so the run is skipped a word at a time.
size_t endOfZeros(std::span<const uint8_t> bytes, size_t from) {
    size_t i = from;
    for (; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word != 0) break;
    }
    while (i < bytes.size() && bytes[i] == 0) ++i;
    return i;
}

// A connection ID: a length byte of at most 20, then that many bytes.
std::optional<std::span<const uint8_t>> readConnectionID(ByteReader& reader) {
    ByteReader attempt = reader;
    auto length = attempt.u8();
    if (!length || *length > QUICInitialAssembler::maxConnectionIDLength) return std::nullopt;
    auto id = attempt.take(*length);
    if (!id) return std::nullopt;
    reader = attempt;
    return id;
}

// Removes header protection from the Initial packet [packetStart, packetEnd), whose packet number
// starts at numberStart, with keys, and opens its payload into plaintext; false when the keys do
// not open it. The packet lies inside the datagram and reaches past the header-protection sample.
bool openWith(const QUICInitialKeys& keys, std::span<const uint8_t> datagram, size_t packetStart,
              size_t numberStart, size_t packetEnd, std::vector<uint8_t>& plaintext) {
    auto mask = keys.headerProtection.encrypt(datagram.subspan(numberStart + sampleOffset, sampleSize));
    if (!mask) return false;

    // The header as sent, with its protection removed, is the additional data of the payload.
    // It fits the inline room unless the packet carries a long token.
    absl::InlinedVector<uint8_t, 64> header(datagram.begin() + static_cast<ptrdiff_t>(packetStart),
                                            datagram.begin() + static_cast<ptrdiff_t>(numberStart));
    header[0] ^= static_cast<uint8_t>((*mask)[0] & 0x0F);  // long header: the low 4 bits are protected
    const size_t numberLength = static_cast<size_t>(header[0] & 0x03) + 1;
    std::array<uint8_t, 12> nonce = keys.iv;
    for (size_t i = 0; i < numberLength; ++i) {
        const uint8_t byte = static_cast<uint8_t>(datagram[numberStart + i] ^ (*mask)[1 + i]);
        header.push_back(byte);
        // The packet number is used as sent: only the first Initial packets are read, so there is
        // no earlier packet to reconstruct a truncated number against.
        nonce[nonce.size() - numberLength + i] ^= byte;
    }

    const size_t payloadStart = numberStart + numberLength;
    if (packetEnd < payloadStart + tagSize) return false;
    const auto ciphertext = datagram.subspan(payloadStart, packetEnd - tagSize - payloadStart);
    const auto tag = datagram.subspan(packetEnd - tagSize, tagSize);
    plaintext.resize(ciphertext.size());
    return AES128GCM::open(keys.key, nonce, header, ciphertext, tag, plaintext);
}

}  // namespace

Outcome QUICInitialAssembler::consume(std::span<const uint8_t> datagram) {
    ++datagrams;
    if (datagrams > maxDatagrams || ambiguous) return Outcome::invalid();

    ByteReader reader(datagram);
    int initialsRead = 0;
    // Packets a server does not read here (0-RTT, a reserved version, packets it ignores or cannot
    // open) leave the flight unread but not unreadable: more may follow.
    bool onlyUnreadPackets = true;
    std::optional<std::span<const uint8_t>> datagramID;  // the first packet's destination ID
    Outcome answer = Outcome::invalid();
    std::vector<uint8_t> plaintext;
    for (int packet = 0; packet < maxPacketsPerDatagram; ++packet) {
        if (reader.isAtEnd()) break;
        const size_t headerStart = static_cast<size_t>(reader.position());
        const uint8_t first = datagram[headerStart];
        // A short header, or padding after the last packet: a server reads nothing more of the
        // datagram, and neither does the walk, whatever follows.
        if ((first & longHeaderBit) == 0) break;
        reader.skip(1);
        auto versionNumber = reader.u32();
        if (!versionNumber) return Outcome::invalid();
        // A server answers a reserved version with Version Negotiation and reads none of the
        // datagram; the client's real Initial comes in a datagram of its own.
        if (isReservedVersion(*versionNumber)) break;
        // A clear fixed bit is read by a server only if it once offered to accept it, which the
        // filter cannot know; a server that did not drops the packet. Either reading could be the
        // client's choice, so such a flight names nothing.
        if ((first & fixedBit) == 0) return Outcome::invalid();
        auto version = versionOf(*versionNumber);
        if (!version) return Outcome::invalid();
        auto destination = readConnectionID(reader);
        if (!destination || !readConnectionID(reader)) return Outcome::invalid();

        const uint8_t type = (first >> 4) & 0x03;
        const bool isInitial = type == initialTypeOf(*version);
        if (isInitial) {
            auto tokenLength = reader.quicVarint();
            if (!tokenLength || *tokenLength > datagram.size() ||
                !reader.skip(static_cast<int64_t>(*tokenLength))) {
                return Outcome::invalid();
            }
        }
        auto length = reader.quicVarint();
        if (!length || *length > static_cast<uint64_t>(reader.remaining())) {
            if (isInitial) return Outcome::invalid();
            break;
        }
        const size_t numberStart = static_cast<size_t>(reader.position());
        const size_t packetEnd = numberStart + static_cast<size_t>(*length);
        reader.skip(static_cast<int64_t>(*length));

        // A server ignores a packet coalesced behind one of another connection ID, and one of
        // another version than the flow's.
        if (!datagramID) datagramID = *destination;
        if (!std::ranges::equal(*datagramID, *destination) ||
            (connection && connection->version != *version)) {
            continue;
        }
        if (!isInitial) {
            if (type != zeroRTTTypeOf(*version)) onlyUnreadPackets = false;
            continue;
        }
        if (datagram.size() < minInitialDatagramSize) continue;

        if (packetEnd < numberStart + sampleOffset + sampleSize) {
            if (connection) continue;  // dropped by a server, like any packet it cannot open
            return Outcome::invalid();
        }
        if (!connection) {
            // The first Initial fixes the keys for the whole flow: a client keeps them also once it
            // has moved to the connection ID the server chose.
            auto keys = QUICInitialKeys::make(*version, *destination);
            if (!keys || !openWith(*keys, datagram, headerStart, numberStart, packetEnd, plaintext)) {
                return Outcome::invalid();
            }
            connection.emplace(
                Connection{ConnectionID(destination->begin(), destination->end()), *version, *keys});
        } else if (!openWith(connection->keys, datagram, headerStart, numberStart, packetEnd, plaintext)) {
            // Sealed with other keys: a stray packet, a restart after a Retry the filter never
            // sees, or a decoy. None of it is read, nor does it replace what the flow's keys opened.
            continue;
        }
        // Under another connection ID than the first Initial's, the packet is the server's only if
        // the server chose that ID, which the filter cannot see.
        const bool sameConnectionID = std::ranges::equal(connection->connectionID, *destination);
        if (!readFrames(plaintext, sameConnectionID)) return Outcome::invalid();
        if (ambiguous) return Outcome::invalid();
        ++initialsRead;
        answer = checkClientHello();
        if (answer.isParsed()) return answer;
    }
    if (initialsRead == 0) {
        // Once the flow's first Initial is read, a datagram a server reads nothing of leaves the
        // flight as it was.
        if (connection && onlyUnreadPackets) return checkClientHello();
        const bool sawPackets = static_cast<size_t>(reader.position()) > 0;
        return sawPackets && onlyUnreadPackets ? Outcome::needMoreData() : Outcome::invalid();
    }
    return answer;
}

bool QUICInitialAssembler::readFrames(std::span<const uint8_t> payload, bool mayCarryCrypto) {
    ByteReader reader(payload);
    while (!reader.isAtEnd()) {
        const uint8_t type = *reader.u8();
        switch (type) {
            case padding:
                // A run of PADDING frames is skipped at once instead of frame by frame.
                reader.skip(
                    static_cast<int64_t>(endOfZeros(payload, static_cast<size_t>(reader.position()))) -
                    reader.position());
                break;
            case ping:
                break;
            case ack:
            case ackECN: {
                // Largest Acknowledged, ACK Delay, ACK Range Count, First ACK Range; the values only
                // need to be present.
                if (!reader.quicVarint() || !reader.quicVarint()) return false;
                auto ranges = reader.quicVarint();
                if (!ranges || *ranges > maxAckRanges || !reader.quicVarint()) return false;
                const uint64_t values = *ranges * 2 + (type == ackECN ? 3 : 0);
                for (uint64_t i = 0; i < values; ++i) {
                    if (!reader.quicVarint()) return false;
                }
                break;
            }
            case cryptoFrame: {
                auto offset = reader.quicVarint();
                auto length = reader.quicVarint();
                if (!offset || !length || *offset > maxCryptoSize || *length > maxCryptoSize ||
                    *offset + *length > maxCryptoSize) {
                    return false;
                }
                auto data = reader.take(static_cast<int64_t>(*length));
                if (!data) return false;
                if (data->empty()) break;
                if (mayCarryCrypto) {
                    writeCrypto(*offset, *data);
                } else {
                    ambiguous = true;
                }
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

void QUICInitialAssembler::writeCrypto(uint64_t offset, std::span<const uint8_t> data) {
    if (data.empty()) return;  // holds nothing, and an empty stream has no bytes to point at
    const size_t start = static_cast<size_t>(offset);
    const size_t end = start + data.size();
    if (end > crypto.size()) {
        crypto.resize(end, 0);
        received.resize(end, 0);
    }
    uint8_t* flags = received.data() + start;
    if (std::memchr(flags, 1, data.size()) == nullptr) {
        // Nothing of the range has arrived yet: the common case, copied whole.
        std::memcpy(crypto.data() + start, data.data(), data.size());
        std::memset(flags, 1, data.size());
    } else {
        // The data at an offset never changes: a server keeps the first copy (or closes the
        // connection), so a later copy is never read, and one that differs makes the flight
        // ambiguous.
        for (size_t i = 0; i < data.size(); ++i) {
            if (flags[i] == 0) {
                crypto[start + i] = data[i];
                flags[i] = 1;
            } else if (crypto[start + i] != data[i]) {
                ambiguous = true;
            }
        }
    }
    if (start <= contiguous) {
        const auto* gap = static_cast<const uint8_t*>(
            std::memchr(received.data() + contiguous, 0, received.size() - contiguous));
        contiguous = gap == nullptr ? received.size() : static_cast<size_t>(gap - received.data());
    }
}

Outcome QUICInitialAssembler::checkClientHello() const {
    if (contiguous < 4) return Outcome::needMoreData();
    if (crypto[0] != clientHelloType) return Outcome::invalid();
    const size_t length =
        static_cast<size_t>(crypto[1]) << 16 | static_cast<size_t>(crypto[2]) << 8 | crypto[3];
    if (length > maxClientHelloLength) return Outcome::invalid();
    if (contiguous < length + 4) return Outcome::needMoreData();
    return TLSClientHelloParser::parseHandshakeMessage(std::span(crypto).first(length + 4));
}

}  // namespace tovrin
