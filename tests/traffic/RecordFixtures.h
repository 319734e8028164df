#pragma once

// Records for the tests of the traffic views: a few apps and hosts to draw from, and a record
// made in one line.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/traffic/TrafficRecord.h"

namespace tovrin::test {

struct RecordCounts {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t flows = 0;
    uint64_t blockedFlows = 0;
};

// The four counters of `from` added into `into` by plain sums: the slow references' own arithmetic.
template <class Into, class From>
void addCounts(Into& into, const From& from) {
    into.bytesIn += from.bytesIn;
    into.bytesOut += from.bytesOut;
    into.flows += from.flows;
    into.blockedFlows += from.blockedFlows;
}

// Every field of a record in one line, for comparisons whose failures must be readable.
inline std::string describe(const TrafficRecord& r) {
    return (r.app ? r.app->storageKey() : "<none>") + " " + r.host + (r.hostIsAddress ? " (address)" : "") + " in " +
           std::to_string(r.bytesIn) + " out " + std::to_string(r.bytesOut) + " flows " + std::to_string(r.flows) +
           " blocked " + std::to_string(r.blockedFlows) + " seen " + std::to_string(r.firstSeen) + " to " +
           std::to_string(r.lastSeen) + " cause " +
           (r.lastBlockCause ? std::to_string(BlockCauses::rawValue(*r.lastBlockCause)) : "none");
}
inline std::vector<std::string> describe(const std::vector<TrafficRecord>& records) {
    std::vector<std::string> lines;
    for (const TrafficRecord& r : records) lines.push_back(describe(r));
    return lines;
}

inline TrafficRecord makeRecord(std::optional<AppIdentity> app, std::string host, RecordCounts counts,
                                std::optional<BlockCause> cause = std::nullopt, bool hostIsAddress = false,
                                Date firstSeen = 0, Date lastSeen = 0) {
    TrafficRecord record(std::move(app), std::move(host), hostIsAddress, firstSeen);
    record.lastSeen = lastSeen;
    record.bytesIn = counts.bytesIn;
    record.bytesOut = counts.bytesOut;
    record.flows = counts.flows;
    record.blockedFlows = counts.blockedFlows;
    record.lastBlockCause = cause;
    return record;
}

inline AppIdentity appleApp(std::string id) {
    return AppIdentity(AppIdentity::Signer::apple(), std::move(id));
}
inline AppIdentity teamApp(std::string team, std::string id) {
    return AppIdentity(AppIdentity::Signer::team(std::move(team)), std::move(id));
}
inline AppIdentity unverifiedApp(std::string path) {
    return AppIdentity(AppIdentity::Signer::unverified(), std::move(path));
}

// Apps that differ in one part only, the unidentified app among them.
inline const std::vector<std::optional<AppIdentity>>& appPool() {
    static const std::vector<std::optional<AppIdentity>> apps = {
        std::nullopt,
        appleApp("com.apple.Safari"),
        appleApp(""),
        teamApp("ABCDE12345", "com.example.mail"),
        teamApp("ZZZZZ99999", "com.example.mail"),
        unverifiedApp("/usr/bin/curl"),
    };
    return apps;
}

// Host texts with the registrable-domain key each has when it is not flagged an address (checked
// by hand, not computed): subdomains, a two-letter country under a generic label, letter case,
// address texts, the overflow host, the unknown host and the empty text.
struct PoolHost {
    const char* host;
    const char* key;
    bool isAddress;
};
inline const std::vector<PoolHost>& hostPool() {
    static const std::vector<PoolHost> hosts = {
        {"example.com", "example.com", false},
        {"www.example.com", "example.com", false},
        {"mail.example.com", "example.com", false},
        {"EXAMPLE.com", "EXAMPLE.com", false},
        {"a.b.example.co.uk", "example.co.uk", false},
        {"shop.example.co.uk", "example.co.uk", false},
        {"example.co.uk", "example.co.uk", false},
        {"x.y.z.example.org", "example.org", false},
        {"10.0.0.1", "0.1", true},
        {"2001:db8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1", true},
        {"\xE2\x80\xA6", "\xE2\x80\xA6", false},
        {"?", "?", true},
        {"", "", false},
    };
    return hosts;
}

// A random record over the pools. Counters are small so that ties in the view order are common;
// one record in ten disagrees with its host's usual address flag.
inline TrafficRecord randomRecord(std::mt19937_64& random) {
    const auto& pool = hostPool()[random() % hostPool().size()];
    const bool isAddress = random() % 10 == 0 ? !pool.isAddress : pool.isAddress;
    const uint64_t flows = random() % 4;
    const RecordCounts counts{random() % 3 * 100, random() % 3 * 100, flows, random() % (flows + 1)};
    std::optional<BlockCause> cause;
    if (random() % 3 == 0) cause = BlockCauses::fromRawValue(static_cast<int64_t>(1 + random() % 5));
    const Date first = static_cast<Date>(random() % 1000);
    return makeRecord(appPool()[random() % appPool().size()], pool.host, counts, cause, isAddress, first,
                      first + static_cast<Date>(random() % 1000));
}

}  // namespace tovrin::test
