#include "TovrinCore/inspection/DNSResponseParser.h"

#include <algorithm>
#include <array>
#include <string>

#include "TovrinCore/inspection/ByteReader.h"
#include "TovrinCore/values/Hostname.h"

namespace tovrin {
namespace {

constexpr uint16_t typeA = 1;
constexpr uint16_t typeAAAA = 28;
constexpr uint16_t classIN = 1;
// Labels and their dots; one more than the longest name so that a trailing dot still fits.
constexpr size_t maxAssembledName = 254;

bool isPointer(uint8_t length) {
    return length >= 192;
}

// Decodes the name at the reader's position, following compression pointers, and moves the reader
// past it (past the first pointer when one was followed). Pointers must point backwards, which
// together with the jump limit keeps loops and forward references from running away.
std::optional<std::string> decodeName(ByteReader& reader, std::span<const uint8_t> message) {
    if (reader.isAtEnd()) return std::nullopt;
    std::array<uint8_t, maxAssembledName> name;
    size_t nameLength = 0;
    int pointers = 0;
    std::optional<ByteReader> resume;  // where the message goes on after the first pointer
    ByteReader cursor = reader;
    while (true) {
        const int64_t offset = cursor.position();
        auto length = cursor.u8();
        if (!length) return std::nullopt;
        if (*length == 0) break;
        if (*length <= 63) {
            auto label = cursor.take(*length);
            if (!label || nameLength + *length + 1 > maxAssembledName) return std::nullopt;
            std::copy(label->begin(), label->end(), name.begin() + nameLength);
            nameLength += *length;
            name[nameLength++] = '.';
            // A label that ends the message leaves no room for the terminating byte.
            if (cursor.isAtEnd()) return std::nullopt;
        } else if (isPointer(*length)) {
            auto low = cursor.u8();
            if (!low) return std::nullopt;
            const size_t target = (size_t{*length & 0x3Fu} << 8) | *low;
            if (static_cast<int64_t>(target) >= offset || ++pointers > DNSResponseParser::maxPointers)
                return std::nullopt;
            if (!resume) resume = cursor;
            cursor = ByteReader(message, target, message.size());
        } else {
            return std::nullopt;
        }
    }
    reader = resume ? *resume : cursor;
    return Hostname::normalize(std::span<const uint8_t>(name.data(), nameLength));
}

// Passes over an owner name without decoding it: the name ends at its terminating byte or at its
// first pointer, whose target is not examined.
bool skipName(ByteReader& reader) {
    ByteReader cursor = reader;
    for (int read = 0; read < DNSResponseParser::maxLengthBytes; ++read) {
        auto length = cursor.u8();
        if (!length) return false;
        if (*length == 0 || (isPointer(*length) && cursor.skip(1))) {
            reader = cursor;
            return true;
        }
        if (*length > 63 || !cursor.skip(*length)) return false;
    }
    return false;
}

}  // namespace

std::optional<DNSResponse> DNSResponseParser::parse(std::span<const uint8_t> message) {
    ByteReader reader(message);
    if (!reader.skip(2)) return std::nullopt;  // ID
    auto flags = reader.u16();
    if (!flags) return std::nullopt;
    const bool isResponse = (*flags & 0x8000) != 0;
    const int opcode = (*flags >> 11) & 0xF;
    const int rcode = *flags & 0xF;
    if (!isResponse || opcode != 0 || rcode != 0) return std::nullopt;
    auto questions = reader.u16();
    auto answers = reader.u16();
    if (!questions || *questions != 1 || !answers) return std::nullopt;
    if (!reader.skip(4)) return std::nullopt;  // NSCOUNT, ARCOUNT

    auto question = decodeName(reader, message);
    if (!question || !reader.skip(4)) return std::nullopt;  // QTYPE, QCLASS

    // Answers past the cap are left out, not the response: a name answered with more records
    // than are read still maps the addresses read to it.
    const int read = std::min<int>(*answers, maxAnswers);
    DNSResponse response{std::move(*question), {}};
    response.addresses.reserve(static_cast<size_t>(read));
    // Owner names are not compared with the question and CNAMEs are not followed: every address of
    // the answer section belongs to the name the client asked for, the end of an alias chain too.
    for (int i = 0; i < read; ++i) {
        if (!skipName(reader)) return std::nullopt;
        auto type = reader.u16();
        auto recordClass = reader.u16();
        auto ttl = reader.u32();
        auto dataLength = reader.u16();
        if (!type || !recordClass || !ttl || !dataLength) return std::nullopt;
        auto data = reader.take(*dataLength);
        if (!data) return std::nullopt;
        const bool usable = *recordClass == classIN && ((*type == typeA && data->size() == 4) ||
                                                        (*type == typeAAAA && data->size() == 16));
        if (!usable) continue;
        if (auto address = IPAddress::fromBytes(*data)) response.addresses.push_back({*address, *ttl});
    }
    return response;
}

}  // namespace tovrin
