#include "TovrinCore/inspection/HTTPHostParser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "TovrinCore/values/Hostname.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<std::string>;

// The request methods, each with its trailing space, in the order they are tried. A constant
// table: it is built before any reader can see it and never changes.
constexpr std::string_view methods[] = {"GET ",    "POST ",    "HEAD ",  "PUT ",
                                        "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};

// True when the stream and the method agree over the shorter of the two, so that a request whose
// method has not fully arrived still counts as a request.
bool startsWithMethod(std::span<const uint8_t> stream) {
    for (std::string_view method : methods) {
        const size_t count = std::min(stream.size(), method.size());
        if (count == 0 || std::memcmp(stream.data(), method.data(), count) == 0) return true;
    }
    return false;
}

bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t';
}

bool isHostLine(std::span<const uint8_t> line) {
    static constexpr char prefix[] = "host:";
    if (line.size() <= 5) return false;
    for (size_t i = 0; i < 5; ++i) {
        uint8_t c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
        if (c != static_cast<uint8_t>(prefix[i])) return false;
    }
    return true;
}

Outcome readHostValue(std::span<const uint8_t> line) {
    auto value = line.subspan(5);
    while (!value.empty() && isBlank(value.front())) value = value.subspan(1);
    while (!value.empty() && isBlank(value.back())) value = value.first(value.size() - 1);
    std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    // A port is cut off, but never inside a bracketed IPv6 literal, which is left whole (and then
    // refused as a name).
    if (text.find(']') == std::string_view::npos) {
        const size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) text = text.substr(0, colon);
    }
    // Host names are ASCII, so a byte outside it refuses the name whether or not ill-formed UTF-8
    // is first decoded to replacement characters: the bytes are checked as they are.
    if (auto name = Hostname::domain(text)) return Outcome::parsed(std::move(*name));
    return Outcome::invalid();
}

}  // namespace

Outcome HTTPHostParser::parse(std::span<const uint8_t> stream) {
    if (!startsWithMethod(stream)) return Outcome::invalid();
    const auto searched = stream.first(std::min(stream.size(), maxHeaderSize));
    size_t start = 0;
    bool requestLine = true;
    while (true) {
        const auto* found = start < searched.size()
                                ? static_cast<const uint8_t*>(
                                      std::memchr(searched.data() + start, '\n', searched.size() - start))
                                : nullptr;
        if (found == nullptr)
            return stream.size() < maxHeaderSize ? Outcome::needMoreData() : Outcome::invalid();
        const size_t end = static_cast<size_t>(found - searched.data());
        auto line = searched.subspan(start, end - start);
        if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
        start = end + 1;
        if (line.empty()) return Outcome::invalid();  // the header block ended without a Host line
        if (requestLine) {
            requestLine = false;
            continue;
        }
        if (isHostLine(line)) return readHostValue(line);
    }
}

}  // namespace tovrin
