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

// The Initial and Retry packet types differ between the versions (version 2 renumbered the types).
uint8_t initialTypeOf(QUICInitialKeys::Version version) {
    return version == QUICInitialKeys::Version::v1 ? 0 : 1;
}
uint8_t retryTypeOf(QUICInitialKeys::Version version) {
    return version == QUICInitialKeys::Version::v1 ? 3 : 0;
}

// Versions of the form 0x?a?a?a?a are reserved for clients that want to force version
// negotiation before they send their real Initial.
bool isReservedVersion(uint32_t number) {
    return (number & 0x0F0F0F0F) == 0x0A0A0A0A;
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

// A long-header packet as far as a reader needs it: its version, connection IDs, type and where its
// packet number starts and the packet ends in the datagram.
struct LongHeader {
    QUICInitialKeys::Version version{};
    std::span<const uint8_t> destination;
    std::span<const uint8_t> source;
    uint8_t type = 0;
    size_t start = 0;
    size_t numberStart = 0;
    size_t end = 0;
    // A clear fixed bit is read by a server only if it once offered to accept it, which the filter
    // cannot know; a server that did not drops the packet.
    bool fixedBitClear = false;

    bool isInitial() const { return type == initialTypeOf(version); }
};

enum class HeaderRead { packet, retry, endOfWalk };

// Reads the long-header packet at the reader's position and moves past it. endOfWalk where a
// server reads no further in the datagram: a header cut short or malformed, a version it does not
// know (a reserved one included), a connection ID over 20 bytes, a Length past the datagram. A
// Retry has no Length and runs to the datagram's end: retry, its token and tag from numberStart to
// end (a server drops one a client sends, and nothing can follow it).
HeaderRead readLongHeader(ByteReader& reader, std::span<const uint8_t> datagram, LongHeader& header) {
    header.start = static_cast<size_t>(reader.position());
    const uint8_t first = datagram[header.start];
    reader.skip(1);
    auto versionNumber = reader.u32();
    if (!versionNumber) return HeaderRead::endOfWalk;
    // A server answers a reserved version with Version Negotiation and reads none of the
    // datagram; the client's real Initial comes in a datagram of its own.
    if (isReservedVersion(*versionNumber)) return HeaderRead::endOfWalk;
    header.fixedBitClear = (first & fixedBit) == 0;
    auto version = versionOf(*versionNumber);
    if (!version) return HeaderRead::endOfWalk;
    auto destination = readConnectionID(reader);
    if (!destination) return HeaderRead::endOfWalk;
    auto source = readConnectionID(reader);
    if (!source) return HeaderRead::endOfWalk;
    header.version = *version;
    header.destination = *destination;
    header.source = *source;
    header.type = (first >> 4) & 0x03;
    if (header.type == retryTypeOf(header.version)) {
        header.numberStart = static_cast<size_t>(reader.position());
        header.end = datagram.size();
        reader.skip(reader.remaining());
        return HeaderRead::retry;
    }
    if (header.isInitial()) {
        auto tokenLength = reader.quicVarint();
        if (!tokenLength || *tokenLength > datagram.size() ||
            !reader.skip(static_cast<int64_t>(*tokenLength))) {
            return HeaderRead::endOfWalk;
        }
    }
    auto length = reader.quicVarint();
    if (!length || *length > static_cast<uint64_t>(reader.remaining())) return HeaderRead::endOfWalk;
    header.numberStart = static_cast<size_t>(reader.position());
    header.end = header.numberStart + static_cast<size_t>(*length);
    reader.skip(static_cast<int64_t>(*length));
    return HeaderRead::packet;
}

// The full packet number of a truncated one of `bits` bits: the one closest to the number after
// the largest read so far (RFC 9000, appendix A.3); as sent when none was read yet.
uint64_t decodePacketNumber(std::optional<uint64_t> largest, uint64_t truncated, size_t bits) {
    const uint64_t expected = largest ? *largest + 1 : 0;
    const uint64_t window = uint64_t{1} << bits;
    const uint64_t halfWindow = window / 2;
    const uint64_t candidate = (expected & ~(window - 1)) | truncated;
    constexpr uint64_t limit = uint64_t{1} << 62;
    if (candidate + halfWindow <= expected && candidate < limit - window) return candidate + window;
    if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
    return candidate;
}

// Removes header protection from the Initial packet in header with keys and opens its payload into
// plaintext; its full packet number, decoded against largest, or none when the keys do not open
// it. The packet lies inside the datagram and reaches past the header-protection sample.
std::optional<uint64_t> openWith(const QUICInitialKeys& keys, std::span<const uint8_t> datagram,
                                 const LongHeader& packet, std::optional<uint64_t> largest,
                                 std::vector<uint8_t>& plaintext) {
    const size_t numberStart = packet.numberStart;
    auto mask = keys.headerProtection.encrypt(datagram.subspan(numberStart + sampleOffset, sampleSize));
    if (!mask) return std::nullopt;

    // The header as sent, with its protection removed, is the additional data of the payload.
    // It fits the inline room unless the packet carries a long token.
    absl::InlinedVector<uint8_t, 64> header(datagram.begin() + static_cast<ptrdiff_t>(packet.start),
                                            datagram.begin() + static_cast<ptrdiff_t>(numberStart));
    header[0] ^= static_cast<uint8_t>((*mask)[0] & 0x0F);  // long header: the low 4 bits are protected
    const size_t numberLength = static_cast<size_t>(header[0] & 0x03) + 1;
    if (packet.end < numberStart + numberLength + tagSize) return std::nullopt;
    uint64_t truncated = 0;
    for (size_t i = 0; i < numberLength; ++i) {
        const uint8_t byte = static_cast<uint8_t>(datagram[numberStart + i] ^ (*mask)[1 + i]);
        header.push_back(byte);
        truncated = truncated << 8 | byte;
    }
    // The nonce takes the full number, as the server decodes it: a number the client sealed under
    // another reading of the truncated one does not open, for the server nor here.
    const uint64_t number = decodePacketNumber(largest, truncated, numberLength * 8);
    std::array<uint8_t, 12> nonce = keys.iv;
    for (size_t i = 0; i < sizeof number; ++i) {
        nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(number >> (8 * i));
    }

    const size_t payloadStart = numberStart + numberLength;
    const auto ciphertext = datagram.subspan(payloadStart, packet.end - tagSize - payloadStart);
    const auto tag = datagram.subspan(packet.end - tagSize, tagSize);
    plaintext.resize(ciphertext.size());
    if (!AES128GCM::open(keys.key, nonce, header, ciphertext, tag, plaintext)) return std::nullopt;
    return number;
}


// The Retry integrity tag (RFC 9001, section 5.8; RFC 9369, section 3.3.3): AES-128-GCM under a
// published key and nonce, over the client's original Destination Connection ID and the Retry
// packet without its tag, sealing nothing.
bool retryTagHolds(QUICInitialKeys::Version version, std::span<const uint8_t> originalID,
                   std::span<const uint8_t> packet) {
    static constexpr std::array<uint8_t, 16> v1Key = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                      0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
    static constexpr std::array<uint8_t, 12> v1Nonce = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
    static constexpr std::array<uint8_t, 16> v2Key = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                                      0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
    static constexpr std::array<uint8_t, 12> v2Nonce = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                                        0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};
    if (packet.size() < tagSize) return false;
    const bool v1 = version == QUICInitialKeys::Version::v1;
    std::vector<uint8_t> pseudoPacket;
    pseudoPacket.reserve(1 + originalID.size() + packet.size());
    pseudoPacket.push_back(static_cast<uint8_t>(originalID.size()));
    pseudoPacket.insert(pseudoPacket.end(), originalID.begin(), originalID.end());
    pseudoPacket.insert(pseudoPacket.end(), packet.begin(), packet.end() - tagSize);
    return AES128GCM::open(v1 ? std::span<const uint8_t>(v1Key) : std::span<const uint8_t>(v2Key),
                           v1 ? std::span<const uint8_t>(v1Nonce) : std::span<const uint8_t>(v2Nonce),
                           pseudoPacket, {}, packet.last(tagSize), {});
}

bool sameID(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::ranges::equal(a, b);
}

}  // namespace

Outcome QUICInitialAssembler::consume(std::span<const uint8_t> datagram) {
    if (limited) return Outcome::limitReached();
    if (ambiguous) return Outcome::invalid();
    // After a Retry the server keeps nothing of the flight: nothing sent under it is read.
    if (retried) return Outcome::needMoreData();

    ByteReader reader(datagram);
    bool changed = false;
    std::optional<std::span<const uint8_t>> datagramID;  // the first packet's destination ID
    std::vector<uint8_t> plaintext;
    LongHeader packet;
    int count = 0;
    for (; count < maxPacketsPerDatagram && !reader.isAtEnd(); ++count) {
        // A short header, or padding after the last packet: a server reads nothing more of the
        // datagram, and neither does the walk, whatever follows.
        if ((datagram[static_cast<size_t>(reader.position())] & longHeaderBit) == 0) break;
        if (readLongHeader(reader, datagram, packet) != HeaderRead::packet) break;

        // A server ignores a packet coalesced behind one of another connection ID, and one of
        // another version than the flight's.
        if (!datagramID) datagramID = packet.destination;
        if (!sameID(*datagramID, packet.destination) || (connection && connection->version != packet.version)) {
            continue;
        }
        // 0-RTT and Handshake packets are not read here, nor the Initials of a short datagram, nor
        // one too short to remove its header protection: a server drops them.
        if (!packet.isInitial() || datagram.size() < minInitialDatagramSize ||
            packet.end < packet.numberStart + sampleOffset + sampleSize) {
            continue;
        }
        std::optional<uint64_t> number;
        if (!connection) {
            // The first Initial that opens fixes the keys for the whole flight: a client keeps them
            // also once it has moved to the connection ID the server chose.
            auto keys = QUICInitialKeys::make(packet.version, packet.destination);
            if (!keys) continue;
            number = openWith(*keys, datagram, packet, largestPacketNumber, plaintext);
            if (!number) continue;
            connection.emplace(Connection{ConnectionID(packet.destination.begin(), packet.destination.end()),
                                          ConnectionID(packet.source.begin(), packet.source.end()),
                                          packet.version, *keys});
        } else {
            // Sealed with other keys: a stray packet, a new connection under keys of its own (after
            // a Retry, or from the same socket), or a decoy. None of it is read, nor does it
            // replace what the flight's keys opened.
            number = openWith(connection->keys, datagram, packet, largestPacketNumber, plaintext);
            if (!number) continue;
        }
        // Either reading of a clear fixed bit could be the client's choice.
        if (packet.fixedBitClear) {
            ambiguous = true;
            if (!changed) ++datagrams;
            return Outcome::invalid();
        }
        // Under an ID that is neither the flight's first nor the one the server chose, a server
        // reads the packet only if it chose that ID. Once its choice is known the packet is
        // dropped; before, data it could read differently leaves the flight without a name, and
        // data that repeats what was read changes nothing either way.
        if (!isAddressedTo(packet.destination)) {
            if (serverChosen || !bringsNewCrypto(plaintext)) continue;
            ambiguous = true;
            if (!changed) ++datagrams;
            return Outcome::invalid();
        }
        // A server processes each packet number once; a second packet with it is discarded.
        if (std::ranges::find(packetNumbers, *number) != packetNumbers.end()) continue;
        packetNumbers.push_back(*number);
        largestPacketNumber = std::max(largestPacketNumber.value_or(0), *number);
        if (!changed) {
            changed = true;
            ++datagrams;
        }

        const FramesRead frames = readFrames(plaintext);
        // A frame a server cannot read closes the connection before its ClientHello is whole.
        if (frames == FramesRead::malformed) ambiguous = true;
        if (frames == FramesRead::limitReached) limited = true;
        if (frames != FramesRead::read || ambiguous) break;
        const Outcome answer = checkClientHello();
        if (answer.isParsed()) return answer;
    }
    if (ambiguous) return Outcome::invalid();
    if (limited) return Outcome::limitReached();
    if (!changed) return checkClientHello();
    if (reader.isAtEnd() || count < maxPacketsPerDatagram) {
        // The walk ended where a server's ends, or on a packet it cannot read.
    } else if ((datagram[static_cast<size_t>(reader.position())] & longHeaderBit) != 0) {
        // More packets follow than the walk reads, which a server may read on.
        limited = true;
        return Outcome::limitReached();
    }
    if (checkClientHello().isNeedMoreData() && datagrams >= maxDatagrams) {
        // The flight's datagrams are used up and its ClientHello still incomplete: a server may
        // read the rest from the next one.
        limited = true;
        return Outcome::limitReached();
    }
    return checkClientHello();
}

bool QUICInitialAssembler::isAddressedTo(std::span<const uint8_t> id) const {
    return connection && (sameID(connection->connectionID, id) || (serverChosen && sameID(*serverChosen, id)));
}

std::optional<QUICInitialAssembler::ServerAnswer> QUICInitialAssembler::serverAnswer(
    std::span<const uint8_t> datagram) const {
    if (!connection) return std::nullopt;
    std::optional<QUICInitialKeys> keys;
    ByteReader reader(datagram);
    std::vector<uint8_t> plaintext;
    LongHeader packet;
    for (int count = 0; count < maxPacketsPerDatagram && !reader.isAtEnd(); ++count) {
        if ((datagram[static_cast<size_t>(reader.position())] & longHeaderBit) == 0) break;
        const HeaderRead read = readLongHeader(reader, datagram, packet);
        if (read != HeaderRead::packet && read != HeaderRead::retry) break;
        // A client drops what is not addressed to it or is of another version; it may or may not
        // take a packet with a clear fixed bit, and so neither does the reading.
        if (packet.fixedBitClear) break;
        if (packet.version != connection->version || !sameID(packet.destination, connection->sourceConnectionID))
            continue;
        if (read == HeaderRead::retry) {
            // One that carries no token, names the client's own first ID, or whose tag does not
            // hold is dropped too.
            if (packet.end - packet.numberStart <= tagSize || sameID(packet.source, connection->connectionID) ||
                !retryTagHolds(connection->version, connection->connectionID,
                               datagram.subspan(packet.start, packet.end - packet.start))) {
                break;
            }
            return ServerAnswer{ServerAnswer::Kind::retry, ConnectionID(packet.source.begin(), packet.source.end())};
        }
        if (!packet.isInitial() || packet.end < packet.numberStart + sampleOffset + sampleSize) continue;
        if (!keys) {
            keys = QUICInitialKeys::make(connection->version, connection->connectionID,
                                         QUICInitialKeys::Sender::server);
            if (!keys) return std::nullopt;
        }
        if (openWith(*keys, datagram, packet, std::nullopt, plaintext)) {
            return ServerAnswer{ServerAnswer::Kind::initial, ConnectionID(packet.source.begin(), packet.source.end())};
        }
    }
    return std::nullopt;
}

void QUICInitialAssembler::acceptServerAnswer(const ServerAnswer& answer) {
    if (answer.kind == ServerAnswer::Kind::retry) {
        retried = true;
    } else {
        serverChosen = answer.connectionID;
    }
}

std::optional<QUICInitialAssembler::ReadFlight> QUICInitialAssembler::readFlight() const {
    if (!connection) return std::nullopt;
    return ReadFlight{connection->connectionID, connection->sourceConnectionID, connection->version,
                      serverChosen, {packetNumbers.begin(), packetNumbers.end()}};
}

std::optional<QUICInitialAssembler::ConnectionID> QUICInitialAssembler::firstConnectionID(
    std::span<const uint8_t> datagram) {
    if (datagram.empty() || (datagram[0] & longHeaderBit) == 0) return std::nullopt;
    ByteReader reader(datagram);
    LongHeader packet;
    if (readLongHeader(reader, datagram, packet) != HeaderRead::packet) return std::nullopt;
    return ConnectionID(packet.destination.begin(), packet.destination.end());
}

bool QUICInitialAssembler::startsAnotherConnection(const ReadFlight& read, std::span<const uint8_t> datagram) {
    if (datagram.size() < minInitialDatagramSize) return false;
    std::optional<QUICInitialKeys> keys;
    std::optional<uint64_t> largest;
    for (const uint64_t number : read.packetNumbers) largest = std::max(largest.value_or(0), number);
    ByteReader reader(datagram);
    std::optional<std::span<const uint8_t>> datagramID;
    std::vector<uint8_t> plaintext;
    LongHeader packet;
    for (int count = 0; count < maxPacketsPerDatagram && !reader.isAtEnd(); ++count) {
        if ((datagram[static_cast<size_t>(reader.position())] & longHeaderBit) == 0) break;
        if (readLongHeader(reader, datagram, packet) != HeaderRead::packet) break;
        if (!datagramID) datagramID = packet.destination;
        if (!sameID(*datagramID, packet.destination) || packet.version != read.version || !packet.isInitial() ||
            packet.end < packet.numberStart + sampleOffset + sampleSize) {
            continue;
        }
        if (!keys) {
            keys = QUICInitialKeys::make(read.version, read.connectionID);
            if (!keys) return false;
        }
        const std::optional<uint64_t> number = openWith(*keys, datagram, packet, largest, plaintext);
        if (!number) continue;
        return std::ranges::find(read.packetNumbers, *number) != read.packetNumbers.end() ||
               !sameID(packet.source, read.sourceConnectionID);
    }
    return false;
}

template <class OnCrypto>
QUICInitialAssembler::FramesRead QUICInitialAssembler::walkFrames(std::span<const uint8_t> payload,
                                                                  OnCrypto&& onCrypto) {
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
                if (!reader.quicVarint() || !reader.quicVarint()) return FramesRead::malformed;
                auto ranges = reader.quicVarint();
                if (!ranges || !reader.quicVarint()) return FramesRead::malformed;
                if (*ranges > maxAckRanges) return FramesRead::limitReached;
                const uint64_t values = *ranges * 2 + (type == ackECN ? 3 : 0);
                for (uint64_t i = 0; i < values; ++i) {
                    if (!reader.quicVarint()) return FramesRead::malformed;
                }
                break;
            }
            case cryptoFrame: {
                auto offset = reader.quicVarint();
                auto length = reader.quicVarint();
                if (!offset || !length) return FramesRead::malformed;
                auto data = reader.take(static_cast<int64_t>(std::min<uint64_t>(*length, INT64_MAX)));
                if (!data) return FramesRead::malformed;
                if (!onCrypto(*offset, *length, *data)) return FramesRead::limitReached;
                break;
            }
            default:
                return FramesRead::malformed;
        }
    }
    return FramesRead::read;
}

QUICInitialAssembler::FramesRead QUICInitialAssembler::readFrames(std::span<const uint8_t> payload) {
    return walkFrames(payload, [&](uint64_t offset, uint64_t length, std::span<const uint8_t> data) {
        if (offset > maxCryptoSize || length > maxCryptoSize || offset + length > maxCryptoSize) return false;
        writeCrypto(offset, data);
        return true;
    });
}

bool QUICInitialAssembler::bringsNewCrypto(std::span<const uint8_t> payload) const {
    bool brings = false;
    walkFrames(payload, [&](uint64_t offset, uint64_t length, std::span<const uint8_t> data) {
        if (offset > maxCryptoSize || length > maxCryptoSize) return false;
        const size_t start = static_cast<size_t>(offset);
        for (size_t i = 0; i < data.size(); ++i) {
            if (start + i >= received.size() || received[start + i] == 0 || crypto[start + i] != data[i]) {
                brings = true;
                return false;
            }
        }
        return true;
    });
    return brings;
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
    // Longer than the stream this reader holds, which a server may still read.
    if (length > maxClientHelloLength) return Outcome::limitReached();
    if (contiguous < length + 4) return Outcome::needMoreData();
    return TLSClientHelloParser::parseHandshakeMessage(std::span(crypto).first(length + 4));
}

}  // namespace tovrin
