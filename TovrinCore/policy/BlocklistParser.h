#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// Reads a domain blocklist: a hosts file, a plain list of names, or adblock-style "||name^" lines,
// with "#" and "!" comments. Lines of any other form are skipped without a report.
struct BlocklistParser {
    // The normalised names of the text, in order, duplicates kept, at most `limit` of them.
    static std::vector<std::string> domains(std::string_view text, int64_t limit);
};

}  // namespace tovrin
