#include "TovrinCore/inspection/HTTPHostParser.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "TovrinCore/values/Hostname.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<std::string>;

// The request methods, in the order they are tried. A constant table: it is built before any
// reader can see it and never changes.
constexpr std::string_view methods[] = {"GET",    "POST",    "HEAD",  "PUT",
                                        "DELETE", "OPTIONS", "PATCH", "CONNECT"};

bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t';
}

// The method a request line begins with, followed by a space or a tab; a request whose method has
// not fully arrived still counts as one when the bytes agree with the method so far.
std::optional<std::string_view> methodOf(std::span<const uint8_t> line) {
    for (std::string_view method : methods) {
        const size_t count = std::min(line.size(), method.size());
        if (std::memcmp(line.data(), method.data(), count) != 0) continue;
        if (line.size() <= method.size() || isBlank(line[method.size()])) return method;
    }
    return std::nullopt;
}

// Where the request line begins: after the empty lines (CRLF or LF) a server ignores before it.
// None while the bytes end inside them, or on a carriage return that may yet be followed by a
// line feed.
std::optional<size_t> requestLineStart(std::span<const uint8_t> bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        if (bytes[start] == '\n') {
            ++start;
        } else if (bytes[start] == '\r') {
            if (start + 1 == bytes.size()) return std::nullopt;
            if (bytes[start + 1] != '\n') return start;
            start += 2;
        } else {
            return start;
        }
    }
    return std::nullopt;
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

std::string_view textOf(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A host with an optional port, as a Host value or a target's authority carries it.
Outcome readHost(std::string_view text) {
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

Outcome readHostValue(std::span<const uint8_t> line) {
    auto value = line.subspan(5);
    while (!value.empty() && isBlank(value.front())) value = value.subspan(1);
    while (!value.empty() && isBlank(value.back())) value = value.first(value.size() - 1);
    return readHost(textOf(value));
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The host a server takes from the request line, which holds over any Host header: the authority
// of an absolute-form target ("GET http://host/ HTTP/1.1", as sent to proxies, which origin
// servers must accept too) or of CONNECT's authority-form target. None when the target is a path
// or "*", which leave the host to the Host header.
// The parts of the line may be parted by runs of spaces and tabs, as servers read them.
std::optional<Outcome> readTargetHost(std::string_view method, std::string_view requestLine) {
    size_t start = method.size();
    while (start < requestLine.size() && isBlank(static_cast<uint8_t>(requestLine[start]))) ++start;
    std::string_view target = requestLine.substr(start);
    // An origin-form target, the common case, leaves the host to the Host header whatever follows.
    if (method != "CONNECT" && target.starts_with('/')) return std::nullopt;
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('\t'));
    if (method == "CONNECT") return readHost(target);
    if (target == "*") return std::nullopt;
    // scheme "://" authority [ path-abempty ] [ "?" query ]; anything else is no target a server
    // reads a host from.
    const size_t colon = target.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(target.begin(), target.begin() + static_cast<ptrdiff_t>(colon), isSchemeCharacter) ||
        target.substr(colon + 1, 2) != "//") {
        return Outcome::invalid();
    }
    std::string_view authority = target.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // User information in an http target is an error to a server; what it would make of it is
    // not for the filter to guess.
    if (authority.find('@') != std::string_view::npos) return Outcome::invalid();
    return readHost(authority);
}

}  // namespace

Outcome HTTPHostParser::parse(std::span<const uint8_t> stream) {
    const auto searched = stream.first(std::min(stream.size(), maxHeaderSize));
    // Most requests begin at once; only those that begin with a line break look for empty lines.
    const std::optional<size_t> lineStart = !searched.empty() && searched[0] != '\r' && searched[0] != '\n'
                                                ? std::optional<size_t>(0)
                                                : requestLineStart(searched);
    if (!lineStart) return stream.size() < maxHeaderSize ? Outcome::needMoreData() : Outcome::limitReached();
    const std::optional<std::string_view> method = methodOf(searched.subspan(*lineStart));
    if (!method) return Outcome::invalid();
    size_t start = *lineStart;
    bool requestLine = true;
    while (true) {
        const auto* found = start < searched.size()
                                ? static_cast<const uint8_t*>(
                                      std::memchr(searched.data() + start, '\n', searched.size() - start))
                                : nullptr;
        if (found == nullptr)
            return stream.size() < maxHeaderSize ? Outcome::needMoreData() : Outcome::limitReached();
        const size_t end = static_cast<size_t>(found - searched.data());
        auto line = searched.subspan(start, end - start);
        if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
        start = end + 1;
        if (line.empty()) return Outcome::invalid();  // the header block ended without a Host line
        if (requestLine) {
            // A whole line that agrees with a method holds all of it and the blank after it.
            if (line.size() <= method->size()) return Outcome::invalid();
            if (auto host = readTargetHost(*method, textOf(line))) return *host;
            requestLine = false;
            continue;
        }
        if (isHostLine(line)) return readHostValue(line);
    }
}

}  // namespace tovrin
