#include "TovrinCore/inspection/TLSClientHelloParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TovrinCore/inspection/ByteReader.h"
#include "TovrinCore/inspection/TLSHandshakeRecords.h"
#include "TovrinCore/values/Hostname.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<TLSClientHello>;

constexpr uint8_t handshakeContentType = 22;
constexpr uint8_t clientHelloType = 1;
constexpr int serverNameExtension = 0;
constexpr int encryptedClientHelloExtension = 0xFE0D;
constexpr uint8_t hostNameEntry = 0;
constexpr size_t recordHeaderSize = 5;
constexpr size_t handshakeHeaderSize = 4;
constexpr size_t maxMessageLength = TLSClientHelloParser::maxHandshakeSize - handshakeHeaderSize;

// The answer for a stream that ends too early: wait while the stream may still grow, give up once
// it holds as many bytes as a flow may keep.
Outcome shortAnswer(size_t streamSize) {
    return streamSize < TLSClientHelloParser::maxStreamSize ? Outcome::needMoreData() : Outcome::invalid();
}

// One entry of a server_name list: its type and name; none when malformed.
std::optional<std::pair<uint8_t, std::span<const uint8_t>>> readServerNameEntry(ByteReader& reader) {
    auto type = reader.u8();
    auto length = reader.u16();
    if (!type || !length) return std::nullopt;
    auto name = reader.take(*length);
    if (!name) return std::nullopt;
    return std::pair(*type, *name);
}

// The server_name extension's data: a malformed list (none), a list without a host name (an empty
// string, which normalisation never yields), or the normalised host name. A list may name one host
// at most; servers differ on a second (some take the first, others refuse the list), so a list
// with two is read as malformed rather than as either.
std::optional<std::string> readServerNameList(std::span<const uint8_t> data) {
    ByteReader reader(data);
    auto listLength = reader.u16();
    if (!listLength || *listLength != reader.remaining()) return std::nullopt;
    while (!reader.isAtEnd()) {
        auto entry = readServerNameEntry(reader);
        if (!entry) return std::nullopt;
        if (entry->first != hostNameEntry) continue;
        while (!reader.isAtEnd()) {
            auto later = readServerNameEntry(reader);
            if (!later || later->first == hostNameEntry) return std::nullopt;
        }
        return Hostname::normalize(entry->second);
    }
    return std::string();
}

}  // namespace

Outcome TLSClientHelloParser::parse(std::span<const uint8_t> stream) {
    const size_t size = stream.size();
    // Foreign protocols are turned away on their first bytes, before waiting for more. The first
    // handshake type is checked only behind a record that carries a fragment.
    if (size >= 1 && stream[0] != handshakeContentType) return Outcome::invalid();
    if (size >= 2 && stream[1] != 3) return Outcome::invalid();
    if (size >= 6 && (stream[3] != 0 || stream[4] != 0) && stream[5] != clientHelloType)
        return Outcome::invalid();

    // The message is read in place while it lies in the first record that carries bytes, which is
    // the common case; only a message spread over several records is gathered into a buffer.
    // Records are walked for as long as the stream window lasts: that bounds their number.
    std::span<const uint8_t> firstFragment;
    std::vector<uint8_t> gathered;
    size_t bufferSize = 0;
    size_t messageSize = 0;  // 0 while the handshake header is incomplete
    size_t offset = 0;
    while (offset < maxStreamSize) {
        if (size - offset < recordHeaderSize) return shortAnswer(size);
        const uint8_t* header = stream.data() + offset;
        if (header[0] != handshakeContentType || header[1] != 3 || header[2] > 4) return Outcome::invalid();
        const size_t length = (size_t{header[3]} << 8) | header[4];
        if (length > maxRecordLength) return Outcome::invalid();
        if (size - offset - recordHeaderSize < length) return shortAnswer(size);
        auto fragment = stream.subspan(offset + recordHeaderSize, length);
        offset += recordHeaderSize + length;
        // No client may send an empty handshake record, but common server libraries pass over
        // one, and read the message around it.
        if (length == 0) continue;

        if (bufferSize == 0) {
            firstFragment = fragment;
        } else {
            if (gathered.empty()) gathered.assign(firstFragment.begin(), firstFragment.end());
            gathered.insert(gathered.end(), fragment.begin(), fragment.end());
        }
        bufferSize += length;
        const uint8_t* buffer = gathered.empty() ? firstFragment.data() : gathered.data();

        if (messageSize == 0 && bufferSize >= handshakeHeaderSize) {
            if (buffer[0] != clientHelloType) return Outcome::invalid();
            const size_t messageLength = (size_t{buffer[1]} << 16) | (size_t{buffer[2]} << 8) | buffer[3];
            if (messageLength > maxMessageLength) return Outcome::invalid();
            messageSize = messageLength + handshakeHeaderSize;
        }
        // Whatever follows the first message (more messages, more records) is not ours to read.
        if (messageSize != 0 && bufferSize >= messageSize) {
            return parseHandshakeMessage(std::span<const uint8_t>(buffer, messageSize));
        }
    }
    return Outcome::invalid();
}

Outcome TLSClientHelloParser::parseAfterRetry(std::span<const uint8_t> stream) {
    // Other records are passed over only once the first ClientHello is whole, whose records the
    // first reader reads.
    const TLSHandshakeRecords::Joined header =
        TLSHandshakeRecords::join(stream, handshakeHeaderSize, maxStreamSize, TLSHandshakeRecords::noPassingOver);
    const size_t firstSize = header.bytes.size() < handshakeHeaderSize
                                 ? TLSHandshakeRecords::noPassingOver
                                 : handshakeHeaderSize + ((size_t{header.bytes[1]} << 16) |
                                                          (size_t{header.bytes[2]} << 8) | header.bytes[3]);
    const TLSHandshakeRecords::Joined joined = TLSHandshakeRecords::join(stream, SIZE_MAX, maxStreamSize, firstSize);
    const std::vector<uint8_t>& bytes = joined.bytes;
    const auto shortOrInvalid = [&] {
        return joined.end == TLSHandshakeRecords::End::stream ? shortAnswer(stream.size())
                                                              : Outcome::invalid();
    };
    // The 24-bit length of a ClientHello at offset, within the limit; none when it is not one.
    const auto helloLength = [&](size_t offset) -> std::optional<size_t> {
        if (bytes[offset] != clientHelloType) return std::nullopt;
        const size_t length =
            (size_t{bytes[offset + 1]} << 16) | (size_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
        if (length > maxMessageLength) return std::nullopt;
        return length;
    };
    if (bytes.size() < handshakeHeaderSize) return shortOrInvalid();
    const std::optional<size_t> firstLength = helloLength(0);
    if (!firstLength) return Outcome::invalid();
    const size_t second = handshakeHeaderSize + *firstLength;
    if (bytes.size() < second + handshakeHeaderSize) return shortOrInvalid();
    const std::optional<size_t> secondLength = helloLength(second);
    if (!secondLength) return Outcome::invalid();
    const size_t end = second + handshakeHeaderSize + *secondLength;
    if (bytes.size() < end) return shortOrInvalid();
    return parseHandshakeMessage(std::span<const uint8_t>(bytes).subspan(second, end - second));
}

Outcome TLSClientHelloParser::parseHandshakeMessage(std::span<const uint8_t> message) {
    ByteReader reader(message);
    auto type = reader.u8();
    if (!type || *type != clientHelloType) return Outcome::invalid();
    auto length = reader.u24();
    if (!length || *length != reader.remaining()) return Outcome::invalid();
    // The legacy version and the random do not matter.
    if (!reader.skip(2 + 32)) return Outcome::invalid();

    auto sessionIDLength = reader.u8();
    if (!sessionIDLength || *sessionIDLength > 32 || !reader.skip(*sessionIDLength))
        return Outcome::invalid();
    auto cipherSuitesLength = reader.u16();
    if (!cipherSuitesLength || *cipherSuitesLength < 2 || *cipherSuitesLength % 2 != 0 ||
        !reader.skip(*cipherSuitesLength)) {
        return Outcome::invalid();
    }
    auto compressionMethodsLength = reader.u8();
    if (!compressionMethodsLength || *compressionMethodsLength < 1 ||
        !reader.skip(*compressionMethodsLength)) {
        return Outcome::invalid();
    }

    TLSClientHello hello;
    // Old clients may end the message here, without an extensions block.
    if (reader.isAtEnd()) return Outcome::parsed(std::move(hello));
    auto extensionsLength = reader.u16();
    if (!extensionsLength || *extensionsLength != reader.remaining()) return Outcome::invalid();

    bool sawServerName = false;
    while (!reader.isAtEnd()) {
        auto extensionType = reader.u16();
        auto extensionLength = reader.u16();
        if (!extensionType || !extensionLength) return Outcome::invalid();
        auto data = reader.take(*extensionLength);
        if (!data) return Outcome::invalid();
        if (*extensionType == serverNameExtension) {
            // An extension may appear once; a server aborts a handshake that repeats one, and a
            // lenient one might read either copy, so a repeated server_name names nothing.
            if (sawServerName) return Outcome::invalid();
            sawServerName = true;
            auto name = readServerNameList(*data);
            if (!name) return Outcome::invalid();
            if (!name->empty()) hello.serverName = std::move(*name);
        } else if (*extensionType == encryptedClientHelloExtension) {
            hello.hasEncryptedClientHello = true;
        }
    }
    return Outcome::parsed(std::move(hello));
}

}  // namespace tovrin
