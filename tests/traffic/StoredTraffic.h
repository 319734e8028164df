#pragma once

// The traffic rows of a database as the sqlite3 shell reads them, keyed by owner, app storage key,
// host and hour, for comparing with what a test fed the aggregator.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "tests/traffic/SQLiteShell.h"

namespace tovrin::test {

using TrafficKey = std::tuple<uint32_t, std::string, std::string, int64_t>;  // owner, app, host, hour

struct TrafficSums {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blocked = 0;

    void add(const TrafficSums& other) {
        bytesIn += other.bytesIn;
        bytesOut += other.bytesOut;
        flows += other.flows;
        blocked += other.blocked;
    }
    friend bool operator==(const TrafficSums&, const TrafficSums&) = default;
    friend std::ostream& operator<<(std::ostream& out, const TrafficSums& s) {
        return out << "{in " << s.bytesIn << ", out " << s.bytesOut << ", flows " << s.flows << ", blocked "
                   << s.blocked << "}";
    }
};

// Hosts here never hold "|" or line breaks, so the shell's list output splits cleanly.
inline std::map<TrafficKey, TrafficSums> storedTraffic(const std::string& path) {
    std::map<TrafficKey, TrafficSums> rows;
    std::istringstream lines(
        sqliteShell(path, "SELECT owner, app, host, hour, bytes_in, bytes_out, flows, blocked FROM traffic;"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string owner, app, host, hour, in, out, flows, blocked;
        std::getline(fields, owner, '|');
        std::getline(fields, app, '|');
        std::getline(fields, host, '|');
        std::getline(fields, hour, '|');
        std::getline(fields, in, '|');
        std::getline(fields, out, '|');
        std::getline(fields, flows, '|');
        std::getline(fields, blocked, '|');
        rows[{static_cast<uint32_t>(std::stoul(owner)), app, host, std::stoll(hour)}] =
            TrafficSums{std::stoull(in), std::stoull(out), std::stoull(flows), std::stoull(blocked)};
    }
    return rows;
}

}  // namespace tovrin::test
