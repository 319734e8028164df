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

// Where the next client Initial header of version 1 or 2 starts, at or after from. A packet of a
// reserved version says nothing of its own length, so it runs to the end of its datagram; in a
// flow's joined outbound bytes the datagram that follows it is found by its Initial header.
std::optional<size_t> nextInitialHeader(std::span<const uint8_t> datagram, size_t from) {
    for (size_t i = from; i + 5 <= datagram.size(); ++i) {
        const uint8_t first = datagram[i];
        if ((first & (longHeaderBit | fixedBit)) != (longHeaderBit | fixedBit)) continue;
        const uint32_t number = static_cast<uint32_t>(datagram[i + 1]) << 24 |
                                static_cast<uint32_t>(datagram[i + 2]) << 16 |
                                static_cast<uint32_t>(datagram[i + 3]) << 8 | datagram[i + 4];
        const auto version = versionOf(number);
        if (version && ((first >> 4) & 0x03) == initialTypeOf(*version)) return i;
    }
    return std::nullopt;
}

// The end of the run of zero bytes that starts at from. Clients pad their first datagrams to 1200
// bytes, with PADDING frames (zero bytes) inside the packet or with zeros after it, so the run is
// skipped a word at a time.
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
    if (datagrams > maxDatagrams) return Outcome::invalid();

    ByteReader reader(datagram);
    int initialsRead = 0;
    // Packets a client may send before its first Initial (0-RTT, or a reserved version to force
    // version negotiation) leave the flight unread but not unreadable: more may follow.
    bool onlyEarlyPackets = true;
    Outcome answer = Outcome::invalid();
    std::vector<uint8_t> plaintext;
    for (int packet = 0; packet < maxPacketsPerDatagram; ++packet) {
        if (reader.isAtEnd()) break;
        const size_t packetStart = static_cast<size_t>(reader.position());
        uint8_t first = datagram[packetStart];
        if ((first & longHeaderBit) == 0) {
            // A short-header packet, or padding after the last packet, ends the walk. When the
            // outbound bytes of several datagrams arrive joined, a datagram padded with zeros after
            // its last packet would hide the next datagram's packets: a zero run followed by a long
            // header is skipped instead.
            const size_t next = endOfZeros(datagram, packetStart);
            if (next == packetStart || next == datagram.size() || (datagram[next] & longHeaderBit) == 0)
                break;
            reader.skip(static_cast<int64_t>(next - packetStart));
            first = datagram[next];
        }
        const size_t headerStart = static_cast<size_t>(reader.position());
        reader.skip(1);
        auto versionNumber = reader.u32();
        if (!versionNumber) return Outcome::invalid();
        if (isReservedVersion(*versionNumber)) {
            const auto next = nextInitialHeader(datagram, static_cast<size_t>(reader.position()));
            if (!next) break;
            reader.skip(static_cast<int64_t>(*next) - reader.position());
            continue;
        }
        if ((first & fixedBit) == 0) return Outcome::invalid();
        auto version = versionOf(*versionNumber);
        if (!version) return Outcome::invalid();
        auto destination = readConnectionID(reader);
        if (!destination || !readConnectionID(reader)) return Outcome::invalid();

        const uint8_t type = (first >> 4) & 0x03;
        const bool isInitial = type == initialTypeOf(*version);
        if (!isInitial && type != zeroRTTTypeOf(*version)) onlyEarlyPackets = false;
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
        if (!isInitial) continue;

        if (!open(datagram, headerStart, numberStart, packetEnd, *destination, *version, plaintext)) {
            return Outcome::invalid();
        }
        if (!readFrames(plaintext)) return Outcome::invalid();
        ++initialsRead;
        answer = checkClientHello();
        if (answer.isParsed()) return answer;
    }
    if (initialsRead == 0) {
        const bool sawPackets = static_cast<size_t>(reader.position()) > 0;
        return sawPackets && onlyEarlyPackets ? Outcome::needMoreData() : Outcome::invalid();
    }
    return answer;
}

bool QUICInitialAssembler::open(std::span<const uint8_t> datagram, size_t packetStart, size_t numberStart,
                                size_t packetEnd, std::span<const uint8_t> connectionID,
                                QUICInitialKeys::Version version, std::vector<uint8_t>& plaintext) {
    if (packetEnd > datagram.size() || packetEnd < numberStart + sampleOffset + sampleSize) return false;
    // A client protects all its Initial packets with the keys of its first one, also once it has
    // switched to the connection ID the server chose, as a ClientHello spread over two datagrams
    // shows; only after a Retry does it derive new keys, from the connection ID it then sends. So
    // the keys kept from the flow's first Initial come first, and the packet's own ID serves only
    // when they do not open it.
    const bool haveKeys = cachedKeys && cachedKeys->version == version;
    if (haveKeys && openWith(cachedKeys->keys, datagram, packetStart, numberStart, packetEnd, plaintext)) {
        return true;
    }
    if (haveKeys && std::ranges::equal(cachedKeys->connectionID, connectionID)) return false;
    auto keys = QUICInitialKeys::make(version, connectionID);
    if (!keys || !openWith(*keys, datagram, packetStart, numberStart, packetEnd, plaintext)) return false;
    cachedKeys.emplace(CachedKeys{ConnectionID(connectionID.begin(), connectionID.end()), version, *keys});
    return true;
}

bool QUICInitialAssembler::readFrames(std::span<const uint8_t> payload) {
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
                writeCrypto(*offset, *data);
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

void QUICInitialAssembler::writeCrypto(uint64_t offset, std::span<const uint8_t> data) {
    const size_t start = static_cast<size_t>(offset);
    const size_t end = start + data.size();
    if (end > crypto.size()) {
        crypto.resize(end, 0);
        received.resize(end, 0);
    }
    std::copy(data.begin(), data.end(), crypto.begin() + static_cast<ptrdiff_t>(start));
    std::fill(received.begin() + static_cast<ptrdiff_t>(start),
              received.begin() + static_cast<ptrdiff_t>(end), uint8_t{1});
    const auto* gap = static_cast<const uint8_t*>(
        std::memchr(received.data() + contiguous, 0, received.size() - contiguous));
    contiguous = gap == nullptr ? received.size() : static_cast<size_t>(gap - received.data());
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
