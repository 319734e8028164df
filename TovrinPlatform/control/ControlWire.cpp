/*
 * Encodes and decodes the control protocol's frames. A frame is a big-endian length header of
 * headerSize bytes, then a body that begins with the protocol version and a kind byte. Requests
 * and replies go on with a 64-bit id and a method number; the method's shape from TovrinFilterXPC
 * fixes the kinds of the values that follow, and a reply puts a status byte before them (0 for
 * values, 1 for none). BodyWriter reserves the header, appends the body and writes the length
 * last. The decoders read through ByteReader and give none for any byte out of place, including
 * any bytes left over after the expected values.
 */
#include "TovrinPlatform/control/ControlWire.h"

#include <bit>
#include <cstring>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinCore/inspection/ByteReader.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

// Every integer is written byte by byte, most significant byte first.
class BodyWriter {
  public:
    // Placeholder bytes for the header, overwritten by frame() once the body's length is known.
    BodyWriter() { bytes_.resize(ControlWire::headerSize); }

    void u8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void u32(uint32_t value) {
        // For example, 0x01020304 is written as the bytes 01 02 03 04.
        for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(value >> shift));
    }
    void u64(uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(value >> shift));
    }
    // A u32 length, then the raw bytes. The size check comes first, so the cast to 32 bits never
    // truncates a length.
    void bytes(const std::string& value) {
        if (value.size() > ControlWire::maximumBodySize) throw EncodingError("control message too large");
        u32(static_cast<uint32_t>(value.size()));
        bytes_.append(value);
    }

    // A kind byte, then the payload. int64 is written as its two's-complement bits and double as
    // its IEEE bits, so readValue's casts restore the exact value. The last branch is the optional
    // data: a presence byte, then the bytes only when present. Text that is not well-formed UTF-8
    // throws, and nothing is sent.
    void value(const ControlValue& value) {
        u8(static_cast<uint8_t>(kindOf(value)));
        std::visit(
            [this](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, uint64_t>) {
                    u64(v);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    u64(static_cast<uint64_t>(v));
                } else if constexpr (std::is_same_v<V, double>) {
                    u64(std::bit_cast<uint64_t>(v));
                } else if constexpr (std::is_same_v<V, bool>) {
                    u8(v ? 1 : 0);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    if (!UnicodeText::isWellFormed(v)) throw EncodingError("control text is not well-formed UTF-8");
                    bytes(v);
                } else {
                    u8(v ? 1 : 0);
                    if (v) bytes(*v);
                }
            },
            value);
    }

    // Callable only on an rvalue, so the writer is used up. Byte i of the header takes the bits
    // from 8*(headerSize-1-i) upward, so the last header byte holds the lowest eight bits: a
    // 300-byte body ends its header with 01 2C.
    std::string frame() && {
        const size_t body = bytes_.size() - ControlWire::headerSize;
        if (body > ControlWire::maximumBodySize) throw EncodingError("control message too large");
        for (size_t i = 0; i < ControlWire::headerSize; ++i) {
            bytes_[i] = static_cast<char>(static_cast<uint8_t>(body >> (8 * (ControlWire::headerSize - 1 - i))));
        }
        return std::move(bytes_);
    }

  private:
    std::string bytes_;
};

// The method number and the value kinds are both checked before any byte is written. For a reply,
// null values means a status of 1 with nothing after it; for a request, values are always given.
std::string encodeMessage(ControlWire::Kind kind, uint64_t id, uint8_t method,
                          const std::vector<ControlValue>* values, bool isReply) {
    const TovrinFilterXPC::Shape* shape = TovrinFilterXPC::shape(method);
    if (shape == nullptr) throw EncodingError("no control method has this number");
    if (values != nullptr && !haveKinds(*values, isReply ? shape->reply : shape->arguments)) {
        throw EncodingError("control values do not fit the method");
    }
    BodyWriter writer;
    writer.u8(ControlWire::version);
    writer.u8(static_cast<uint8_t>(kind));
    writer.u64(id);
    writer.u8(method);
    if (isReply) writer.u8(values != nullptr ? 0 : 1);
    if (values != nullptr) {
        for (const ControlValue& value : *values) writer.value(value);
    }
    return std::move(writer).frame();
}

// The high half is read first, matching u64's most-significant-first order.
std::optional<uint64_t> readU64(ByteReader& reader) {
    const auto high = reader.u32();
    const auto low = reader.u32();
    if (!high || !low) return std::nullopt;
    return (uint64_t{*high} << 32) | *low;
}

// The length prefix, then that many bytes. Whenever take cannot give them, the value is refused.
std::optional<std::string> readBytes(ByteReader& reader) {
    const auto length = reader.u32();
    if (!length) return std::nullopt;
    const auto bytes = reader.take(*length);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// One value of the expected kind; none for any other kind or a payload that does not read.
std::optional<ControlValue> readValue(ByteReader& reader, ControlValueKind expected) {
    // The kind byte must equal the expected kind exactly; no kind is read as another.
    const auto kind = reader.u8();
    if (!kind || *kind != static_cast<uint8_t>(expected)) return std::nullopt;
    switch (expected) {
        case ControlValueKind::unsigned64: {
            const auto v = readU64(reader);
            if (!v) return std::nullopt;
            return ControlValue(std::in_place_type<uint64_t>, *v);
        }
        case ControlValueKind::signed64: {
            const auto v = readU64(reader);
            if (!v) return std::nullopt;
            return ControlValue(std::in_place_type<int64_t>, static_cast<int64_t>(*v));
        }
        case ControlValueKind::number: {
            const auto v = readU64(reader);
            if (!v) return std::nullopt;
            return ControlValue(std::in_place_type<double>, std::bit_cast<double>(*v));
        }
        // Only 0 and 1 are accepted, so each boolean has a single encoding.
        case ControlValueKind::boolean: {
            const auto v = reader.u8();
            if (!v || *v > 1) return std::nullopt;
            return ControlValue(std::in_place_type<bool>, *v == 1);
        }
        case ControlValueKind::text: {
            auto v = readBytes(reader);
            if (!v || !UnicodeText::isWellFormed(*v)) {
                return std::nullopt;
            }
            return ControlValue(std::in_place_type<std::string>, std::move(*v));
        }
        // A presence byte of 0 gives absent data, 1 is followed by a length and bytes, and any
        // other value is refused.
        case ControlValueKind::data: {
            const auto present = reader.u8();
            if (!present || *present > 1) return std::nullopt;
            if (*present == 0) return ControlValue(std::in_place_type<ControlData>, std::nullopt);
            auto v = readBytes(reader);
            if (!v) return std::nullopt;
            return ControlValue(std::in_place_type<ControlData>, std::move(*v));
        }
    }
    // Reached only when expected is none of the kinds listed above.
    return std::nullopt;
}

struct Head {
    uint64_t id;
    const TovrinFilterXPC::Shape* shape;
};

// The version and kind are checked before the id. A method number without a shape refuses the
// whole body.
std::optional<Head> readHead(ByteReader& reader, ControlWire::Kind kind) {
    const auto version = reader.u8();
    const auto readKind = reader.u8();
    if (!version || *version != ControlWire::version || !readKind || *readKind != static_cast<uint8_t>(kind)) {
        return std::nullopt;
    }
    const auto id = readU64(reader);
    const auto method = reader.u8();
    if (!id || !method) return std::nullopt;
    const TovrinFilterXPC::Shape* shape = TovrinFilterXPC::shape(*method);
    if (shape == nullptr) return std::nullopt;
    return Head{*id, shape};
}

// Values are read in the shape's order. A body with bytes left after the last value is refused, so
// each message has a single encoding.
std::optional<std::vector<ControlValue>> readValues(ByteReader& reader, std::span<const ControlValueKind> kinds) {
    std::vector<ControlValue> values;
    values.reserve(kinds.size());
    for (const ControlValueKind kind : kinds) {
        auto value = readValue(reader, kind);
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    if (!reader.isAtEnd()) return std::nullopt;
    return values;
}

}  // namespace

std::string ControlWire::encode(const ControlRequest& request) {
    return encodeMessage(Kind::request, request.id, request.method, &request.arguments, false);
}

std::string ControlWire::encode(const ControlReply& reply) {
    return encodeMessage(Kind::reply, reply.id, reply.method, reply.values ? &*reply.values : nullptr, true);
}

std::string ControlWire::greeting() {
    BodyWriter writer;
    writer.u8(version);
    writer.u8(static_cast<uint8_t>(Kind::greeting));
    return std::move(writer).frame();
}

// Exactly two bytes: the version and the greeting kind.
bool ControlWire::isGreeting(std::span<const uint8_t> body) {
    return body.size() == 2 && body[0] == version && body[1] == static_cast<uint8_t>(Kind::greeting);
}

std::string ControlWire::closing(CloseReason reason) {
    BodyWriter writer;
    writer.u8(version);
    writer.u8(static_cast<uint8_t>(Kind::closing));
    writer.u8(static_cast<uint8_t>(reason));
    return std::move(writer).frame();
}

// Exactly three bytes: the version, the closing kind and one reason byte.
std::optional<ControlWire::CloseReason> ControlWire::closingReason(std::span<const uint8_t> body) {
    if (body.size() != 3 || body[0] != version || body[1] != static_cast<uint8_t>(Kind::closing)) {
        return std::nullopt;
    }
    return static_cast<CloseReason>(body[2]);
}

// The size is checked before parsing. The method is taken from the shape found for the number that
// was read.
std::optional<ControlRequest> ControlWire::decodeRequest(std::span<const uint8_t> body) {
    if (body.size() > maximumBodySize) return std::nullopt;
    ByteReader reader(body);
    const auto head = readHead(reader, Kind::request);
    if (!head) return std::nullopt;
    auto arguments = readValues(reader, head->shape->arguments);
    if (!arguments) return std::nullopt;
    return ControlRequest{head->id, static_cast<uint8_t>(head->shape->method), std::move(*arguments)};
}

// Status 1 must end the body. Status 0 is followed by the values of the shape's reply kinds, and
// nothing after them.
std::optional<ControlReply> ControlWire::decodeReply(std::span<const uint8_t> body) {
    if (body.size() > maximumBodySize) return std::nullopt;
    ByteReader reader(body);
    const auto head = readHead(reader, Kind::reply);
    if (!head) return std::nullopt;
    const auto status = reader.u8();
    if (!status || *status > 1) return std::nullopt;
    ControlReply reply{head->id, static_cast<uint8_t>(head->shape->method), std::nullopt};
    if (*status == 1) {
        if (!reader.isAtEnd()) return std::nullopt;
        return reply;
    }
    reply.values = readValues(reader, head->shape->reply);
    if (!reply.values) return std::nullopt;
    return reply;
}

}  // namespace tovrin
