#include "TovrinCore/policy/BlocklistParser.h"

#include <optional>

#include "TovrinCore/values/Hostname.h"

namespace tovrin {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool isSink(std::string_view field) {
    return field == "0.0.0.0" || field == "127.0.0.1" || field == "::" || field == "::1";
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next field of the line at or after `at`, which is moved past it; empty when none is left.
std::string_view nextField(std::string_view line, size_t& at) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    return line.substr(start, at - start);
}

// The name a line lists, still to be normalised, or nothing. Only the first two fields decide:
// later fields are either ignored (hosts lines) or make no difference to a skipped line.
std::optional<std::string_view> candidate(std::string_view line) {
    size_t at = 0;
    const std::string_view first = nextField(line, at);
    if (first.empty() || first.front() == '#' || first.front() == '!') return std::nullopt;
    std::string_view second = nextField(line, at);
    if (!second.empty() && second.front() == '#') second = {};

    std::string_view name = first;
    if (!second.empty()) {
        if (!isSink(first)) return std::nullopt;
        name = second;
    }

    if (name.starts_with("||")) {
        name.remove_prefix(2);
        // Only "||name^": options after the caret, or no caret, mean a rule this filter cannot honour.
        if (name.empty() || name.back() != '^') return std::nullopt;
        name.remove_suffix(1);
    }
    if (name.starts_with("*.")) name.remove_prefix(2);
    if (name.find('.') == std::string_view::npos) return std::nullopt;
    if (isSink(name)) return std::nullopt;
    return name;
}

}  // namespace

std::vector<std::string> BlocklistParser::domains(std::string_view text, int64_t limit) {
    std::vector<std::string> names;
    if (limit <= 0) return names;
    const auto cap = static_cast<uint64_t>(limit);

    // A list saved by an editor that writes a byte-order mark would otherwise lose its first name.
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());

    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (names.size() >= cap) break;

        const auto name = candidate(line);
        if (!name) continue;
        auto normalized = Hostname::normalize(*name);
        if (!normalized || *normalized == "localhost.localdomain") continue;
        names.push_back(std::move(*normalized));
    }
    return names;
}

}  // namespace tovrin
