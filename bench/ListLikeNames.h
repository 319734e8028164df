#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tovrin::bench {

// Names shaped like those of real blocklists: a label or two in front of a registrable domain, of
// varied lengths, distinct for distinct numbers.
inline std::string listLikeName(uint64_t n) {
    static constexpr const char* words[] = {"ads",       "track",  "metrics", "cdn",     "pixel",  "stats",
                                            "telemetry", "beacon", "img",     "collect", "events", "log"};
    static constexpr const char* tlds[] = {"com", "net", "org", "io", "de", "co.uk", "info", "xyz"};
    const uint64_t x = n * 0x9E3779B97F4A7C15ULL;
    std::string name = words[x % 12];
    name += std::to_string(n);
    name += '.';
    if ((x >> 8) % 3 == 0) {
        name += words[(x >> 12) % 12];
        name += '.';
    }
    name += "site";
    name += std::to_string((x >> 20) % 50000);
    name += '.';
    name += tlds[(x >> 40) % 8];
    return name;
}

// The number of the first name of list `list` among lists of `perList` names each: neighbouring
// lists share a tenth of their names, as public lists overlap.
inline uint64_t firstNameOfList(uint64_t list, uint64_t perList) { return list * perList * 9 / 10; }

// Writes list `list` of `perList` names to `file` as the filter stores an installed list: its
// normalised names, one per line.
inline void writeInstalledList(const std::filesystem::path& file, uint64_t list, uint64_t perList) {
    std::ofstream out(file);
    const uint64_t first = firstNameOfList(list, perList);
    for (uint64_t i = 0; i < perList; ++i) out << listLikeName(first + i) << '\n';
}

}  // namespace tovrin::bench
