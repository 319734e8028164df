#include "TovrinCore/inspection/TLSClientHelloParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// The answer for a stream that ends too early, whose window began at windowStart: wait while the
// window may still grow. Within the bounds of the walk the window never runs out first; if it did,
// what a server reads past it is not known.
Outcome shortAnswer(size_t streamSize, size_t windowStart = 0) {
    return streamSize - windowStart < TLSClientHelloParser::maxStreamSize ? Outcome::needMoreData()
                                                                          : Outcome::limitReached();
}

// Why a walk of the records ended before it joined what it wanted, as the reader's answer.
Outcome walkAnswer(const TLSHandshakeRecords::Joined& joined, size_t streamSize, size_t windowStart) {
    switch (joined.end) {
        case TLSHandshakeRecords::End::stream:
            return shortAnswer(streamSize, windowStart);
        case TLSHandshakeRecords::End::window:
        case TLSHandshakeRecords::End::records:
            return Outcome::limitReached();
        case TLSHandshakeRecords::End::enough:
        case TLSHandshakeRecords::End::notRead:
            break;
    }
    return Outcome::invalid();
}

// The length of the ClientHello whose handshake header begins bytes, within the limit; none when
// it is not one.
std::optional<size_t> helloLength(std::span<const uint8_t> bytes) {
    if (bytes[0] != clientHelloType) return std::nullopt;
    const size_t length = (size_t{bytes[1]} << 16) | (size_t{bytes[2]} << 8) | bytes[3];
    if (length > maxMessageLength) return std::nullopt;
    return length;
}

// A ClientHello at the start of the handshake bytes `head` and those the records of `stream` go on
// with, joined whole with whatever its last record carries past it.
struct JoinedHello {
    std::vector<uint8_t> bytes;
    size_t size = 0;  // the message's
    size_t end = 0;   // where the records it took end in stream
};

// The ClientHello head and stream's records carry, or the answer when they hold no whole one. The
// records are walked within the reader's bounds; streamSize and windowStart are those of the whole
// stream, for the answer of one that ends too early.
std::variant<JoinedHello, Outcome> joinHello(std::span<const uint8_t> stream,
                                             const std::vector<uint8_t>& head, size_t passOverAfter,
                                             size_t streamSize, size_t windowStart) {
    // Joins the records until head and they hold `wanted` bytes.
    const auto joined = [&](size_t wanted) {
        TLSHandshakeRecords::Joined records;
        records.end = TLSHandshakeRecords::End::enough;
        if (head.size() < wanted) {
            records =
                TLSHandshakeRecords::join(stream, wanted - head.size(), TLSClientHelloParser::maxStreamSize,
                                          TLSClientHelloParser::maxRecords, passOverAfter);
        }
        records.bytes.insert(records.bytes.begin(), head.begin(), head.end());
        return records;
    };
    const TLSHandshakeRecords::Joined header = joined(handshakeHeaderSize);
    if (header.end != TLSHandshakeRecords::End::enough) return walkAnswer(header, streamSize, windowStart);
    const std::optional<size_t> length = helloLength(header.bytes);
    if (!length) return Outcome::invalid();
    const size_t size = handshakeHeaderSize + *length;
    TLSHandshakeRecords::Joined message = joined(size);
    if (message.end != TLSHandshakeRecords::End::enough) return walkAnswer(message, streamSize, windowStart);
    return JoinedHello{std::move(message.bytes), size, message.offset};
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
    // Records are walked up to the reader's bound on them.
    std::span<const uint8_t> firstFragment;
    std::vector<uint8_t> gathered;
    size_t bufferSize = 0;
    size_t messageSize = 0;  // 0 while the handshake header is incomplete
    size_t offset = 0;
    for (size_t records = 0; records < maxRecords; ++records) {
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
            const std::optional<size_t> messageLength = helloLength({buffer, bufferSize});
            if (!messageLength) return Outcome::invalid();
            messageSize = *messageLength + handshakeHeaderSize;
        }
        // Whatever follows the first message (more messages, more records) is not ours to read.
        if (messageSize != 0 && bufferSize >= messageSize) {
            return parseHandshakeMessage(std::span<const uint8_t>(buffer, messageSize));
        }
    }
    return Outcome::limitReached();
}

Outcome TLSClientHelloParser::parseAfterRetry(std::span<const uint8_t> stream) {
    // Other records are passed over only once the first ClientHello is whole, whose records the
    // first reader reads.
    auto first = joinHello(stream, {}, TLSHandshakeRecords::noPassingOver, stream.size(), 0);
    if (auto* answer = std::get_if<Outcome>(&first)) return *answer;
    const JoinedHello& firstHello = std::get<JoinedHello>(first);
    // The second one's window begins where the first one's records end; what the last of them
    // carries past the first message begins the second.
    const std::vector<uint8_t> head(firstHello.bytes.begin() + static_cast<std::ptrdiff_t>(firstHello.size),
                                    firstHello.bytes.end());
    auto second = joinHello(stream.subspan(firstHello.end), head, 0, stream.size(), firstHello.end);
    if (auto* answer = std::get_if<Outcome>(&second)) return *answer;
    const JoinedHello& secondHello = std::get<JoinedHello>(second);
    return parseHandshakeMessage(std::span<const uint8_t>(secondHello.bytes).first(secondHello.size));
}

std::optional<size_t> TLSClientHelloParser::firstHelloEnd(std::span<const uint8_t> stream) {
    // The common case, read in place: a first record, whole, that carries the whole ClientHello.
    if (stream.size() >= recordHeaderSize + handshakeHeaderSize && stream[0] == handshakeContentType &&
        stream[1] == 3 && stream[2] <= 4) {
        const size_t length = (size_t{stream[3]} << 8) | stream[4];
        const std::optional<size_t> message = helloLength(stream.subspan(recordHeaderSize));
        if (length <= maxRecordLength && stream.size() - recordHeaderSize >= length && message &&
            handshakeHeaderSize + *message <= length) {
            return recordHeaderSize + length;
        }
    }
    auto first = joinHello(stream, {}, TLSHandshakeRecords::noPassingOver, stream.size(), 0);
    if (const auto* hello = std::get_if<JoinedHello>(&first)) return hello->end;
    return std::nullopt;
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
