#include "TovrinCore/policy/BlocklistParser.h"

#include <algorithm>
#include <array>
#include <cstring>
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

// Bytes a canonical name may hold: a-z, 0-9, "-", "_" and ".".
constexpr std::array<uint8_t, 256> nonCanonicalBytes = [] {
    std::array<uint8_t, 256> table{};
    for (size_t c = 0; c < 256; ++c) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        table[c] = allowed ? 0 : 1;
    }
    return table;
}();

// Whether the name already has the canonical form that Hostname::normalize gives, so it can be
// copied as it stands. Nearly every line of a real list holds such a name, and this one pass is
// far cheaper than building the name byte by byte; anything else goes through normalize.
bool isCanonical(std::string_view name) {
    if (name.empty() || name.size() > Hostname::maxLength) return false;
    uint8_t refused = 0;
    size_t labelStart = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<uint8_t>(name[i]);
        refused |= nonCanonicalBytes[c];
        if (c == '.') {
            if (i == labelStart || i - labelStart > 63) return false;
            labelStart = i + 1;
        }
    }
    return refused == 0 && labelStart < name.size() && name.size() - labelStart <= 63;
}

// Finds line ends with memchr. The next CR and the next LF are each remembered until the parse
// passes them, so a text that uses only one of the two is not searched again for the other on
// every line.
class LineEnds {
  public:
    explicit LineEnds(std::string_view text) : text_(text), nextLF_(find('\n', 0)), nextCR_(find('\r', 0)) {}

    // The first CR or LF at or after `from`, or the end of the text.
    size_t after(size_t from) {
        if (nextLF_ < from) nextLF_ = find('\n', from);
        if (nextCR_ < from) nextCR_ = find('\r', from);
        return nextLF_ < nextCR_ ? nextLF_ : nextCR_;
    }

  private:
    size_t find(char byte, size_t from) const {
        const void* found = std::memchr(text_.data() + from, byte, text_.size() - from);
        return found ? static_cast<size_t>(static_cast<const char*>(found) - text_.data()) : text_.size();
    }

    std::string_view text_;
    size_t nextLF_;
    size_t nextCR_;
};

}  // namespace

std::vector<std::string> BlocklistParser::domains(std::string_view text, int64_t limit) {
    std::vector<std::string> names;
    if (limit <= 0) return names;
    const auto cap = static_cast<uint64_t>(limit);

    // A list saved by an editor that writes a byte-order mark would otherwise lose its first name.
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());

    // Room for one name per line, so that a long list is not copied as the result grows. Lines
    // are counted with a fast scan (skipped when the limit is small anyway), and a list of mostly
    // comments gives the spare room back at the end.
    constexpr uint64_t smallLimit = 4096;
    const uint64_t lines =
        cap <= smallLimit ? cap : static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    names.reserve(static_cast<size_t>(std::min(lines, cap)));

    LineEnds lineEnds(text);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = lineEnds.after(at);
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (names.size() >= cap) break;

        const auto name = candidate(line);
        if (!name) continue;
        if (isCanonical(*name)) {
            if (*name != "localhost.localdomain") names.emplace_back(*name);
            continue;
        }
        auto normalized = Hostname::normalize(*name);
        // "com." has a dot only until its trailing dot is dropped; a single label never counts.
        if (!normalized || normalized->find('.') == std::string::npos ||
            *normalized == "localhost.localdomain") {
            continue;
        }
        names.push_back(std::move(*normalized));
    }
    if (names.capacity() > 2 * names.size() + 1024) names.shrink_to_fit();
    return names;
}

}  // namespace tovrin
