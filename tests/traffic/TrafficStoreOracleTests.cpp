// Random traffic written to a real file and read back, checked against Python: the script replays
// the same rows into plain dictionaries (no SQL) to know what the tables must hold and what every
// query must answer, and reads the file with its own sqlite3 module to compare the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficHour.h"
#include "TovrinCore/traffic/TrafficStore.h"
#include "tests/support/ExternalTools.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using test::shellQuoted;
using Signer = AppIdentity::Signer;

// The script replays the rows into dictionaries keyed by app, host, owner and hour, and by hour,
// owner and app. It caps each added value at 2^63-1 and keeps only hours at or after the cutoff.
// It compares both pruned tables read from the file and prints the expected per-query records and
// hourly totals before and after pruning. Each record merges one app and host across owners and
// hours, and it ends in a list holding its expected cause, or an empty list for none.
constexpr const char* oracle = R"PY(
import json, sqlite3, sys
MAX = 2**63 - 1
doc = json.load(open(sys.argv[1]))
db = sys.argv[2]

# What the traffic table must hold after every row: counters add, the first sighting keeps the
# earliest, the last the latest, a non-zero cause replaces, and the address flag stays the first.
traffic = {}
hourly = {}
for owner, app, host, hour, is_address, bin, bout, flows, blocked, first, last, cause in doc["rows"]:
    key = (app, host, owner, hour)
    add = [min(v, MAX) for v in (bin, bout, flows, blocked)]
    if key not in traffic:
        traffic[key] = dict(is_address=is_address, c=add, first=first, last=last, cause=cause)
    else:
        t = traffic[key]
        t["c"] = [a + b for a, b in zip(t["c"], add)]
        t["first"] = min(t["first"], first)
        t["last"] = max(t["last"], last)
        if cause != 0:
            t["cause"] = cause
    h = hourly.setdefault((hour, owner, app), [0, 0, 0, 0])
    hourly[(hour, owner, app)] = [a + b for a, b in zip(h, add)]

cutoff = doc["cutoff"]
def kept(table):
    return {k: v for k, v in table.items() if (k[3] if table is traffic else k[0]) >= cutoff}

errors = []
con = sqlite3.connect(db)
stored = {}
for owner, app, host, hour, is_address, bin, bout, flows, blocked, first, last, cause in con.execute(
        "SELECT owner, app, host, hour, is_address, bytes_in, bytes_out, flows, blocked, first_seen,"
        " last_seen, block_cause FROM traffic"):
    stored[(app, host, owner, hour)] = dict(is_address=is_address, c=[bin, bout, flows, blocked], first=first,
                                            last=last, cause=cause)
if stored != kept(traffic):
    errors.append("traffic table differs: %d rows stored, %d expected" % (len(stored), len(kept(traffic))))
stored = {(h, o, a): [bi, bo, f, b] for h, o, a, bi, bo, f, b in con.execute(
    "SELECT hour, owner, app, bytes_in, bytes_out, flows, blocked FROM traffic_hourly")}
if stored != kept(hourly):
    errors.append("hourly table differs: %d rows stored, %d expected" % (len(stored), len(kept(hourly))))

def records(table, q):
    groups = {}
    for (app, host, owner, hour), t in table.items():
        if hour < q["from"] or (q["owners"] is not None and owner not in q["owners"]):
            continue
        if q["pair"] is not None and [app, host] != q["pair"]:
            continue
        g = groups.get((app, host))
        if g is None:
            g = groups[(app, host)] = dict(is_address=0, c=[0, 0, 0, 0], first=t["first"], last=t["last"],
                                           cause_key=None, causes=[])
        g["is_address"] = max(g["is_address"], t["is_address"])
        g["c"] = [a + b for a, b in zip(g["c"], t["c"])]
        g["first"] = min(g["first"], t["first"])
        g["last"] = max(g["last"], t["last"])
        # The cause of the latest hour with one; within it, of the row seen last, then the higher owner.
        if t["cause"] != 0 and (g["cause_key"] is None or (hour, t["last"], owner) > g["cause_key"]):
            g["cause_key"], g["causes"] = (hour, t["last"], owner), [t["cause"]]
    return sorted([app, host, g["is_address"]] + [min(c, MAX) for c in g["c"]] +
                  [g["first"], g["last"], sorted(set(g["causes"]))] for (app, host), g in groups.items())

def totals(table, q):
    return sorted([hour, app] + [min(c, MAX) for c in v] for (hour, owner, app), v in table.items()
                  if hour >= q["from"] and (q["owners"] is None or owner in q["owners"]))

print(json.dumps(dict(
    errors=errors,
    before=[records(traffic, q) for q in doc["queries"]],
    after=[records(kept(traffic), q) for q in doc["queries"]],
    hourlyBefore=[totals(hourly, q) for q in doc["queries"]],
    hourlyAfter=[totals(kept(hourly), q) for q in doc["queries"]])))
)PY";

// 1718881200 is a whole multiple of 3600, so every firstHour + k * 3600 is an hour bucket; the
// rows spread over 48 of them.
constexpr int64_t firstHour = 1718881200;
constexpr int hours = 48;

// The same query value feeds records and hourly on the store and, through queryJSON, the script.
struct Query {
    int64_t fromHour;
    std::optional<TrafficStore::Pair> pair;
    TrafficStore::Owners owners;
};

// An absent pair becomes null, and a pair becomes [storage key, or "" for no app, host]. An absent
// owner filter becomes null, while an empty list stays [], which the script treats as matching no
// owner.
json queryJSON(const Query& query) {
    json pair = nullptr;
    if (query.pair) pair = json::array({query.pair->app ? query.pair->app->storageKey() : "", query.pair->host});
    json owners = nullptr;
    if (query.owners) owners = *query.owners;
    return json{{"from", query.fromHour}, {"pair", pair}, {"owners", owners}};
}

// A record in the oracle's row form; its block cause is checked apart, against the allowed ones.
json recordJSON(const TrafficRecord& r) {
    // No app becomes "", as in the script's rows, and dates go back to Unix seconds. The cause is
    // left out and checked separately.
    return json::array({r.app ? r.app->storageKey() : "", r.host, r.hostIsAddress ? 1 : 0, r.bytesIn, r.bytesOut,
                        r.flows, r.blockedFlows, ReferenceDate::toUnix(r.firstSeen), ReferenceDate::toUnix(r.lastSeen)});
}

struct Answer {
    std::vector<TrafficRecord> records;
    std::vector<TrafficStore::HourlyRow> hourly;
};

// Records are sorted by storage key and host to line up with the script's sorted lists. Each is
// compared without its last element, and its cause is checked against that element. Hourly rows
// are flattened to [hour, key, counts] and sorted before comparing.
void expectAnswer(const Answer& answer, const json& expectedRecords, const json& expectedHourly,
                  const std::string& what) {
    std::vector<TrafficRecord> records = answer.records;
    auto key = [](const TrafficRecord& r) { return std::pair(r.app ? r.app->storageKey() : "", r.host); };
    std::sort(records.begin(), records.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // This is an ASSERT so that a size mismatch stops before expectedRecords is indexed past its
    // end.
    ASSERT_EQ(records.size(), expectedRecords.size()) << what;
    for (size_t i = 0; i < records.size(); ++i) {
        json expected = expectedRecords[i];
        const json allowedCauses = expected.back();
        // Dropping the cause list leaves the nine fields that recordJSON produces.
        expected.erase(expected.size() - 1);
        EXPECT_EQ(recordJSON(records[i]), expected) << what;
        const auto cause = records[i].lastBlockCause;
        if (allowedCauses.empty()) {
            EXPECT_FALSE(cause) << what << " " << expected.dump();
        } else {
            ASSERT_TRUE(cause) << what << " " << expected.dump();
            // rawValue gives the number the script stores, so it can be looked up among the
            // allowed json numbers.
            const json found = BlockCauses::rawValue(*cause);
            EXPECT_TRUE(std::find(allowedCauses.begin(), allowedCauses.end(), found) != allowedCauses.end())
                << what << " " << expected.dump() << ": cause " << found << " is none of " << allowedCauses;
        }
    }
    json hourly = json::array();
    for (const auto& h : answer.hourly)
        hourly.push_back({h.hour, h.app ? h.app->storageKey() : "", h.bytesIn, h.bytesOut, h.flows, h.blockedFlows});
    // Both sides are sorted lexicographically, so row order in the store's answer does not matter.
    std::sort(hourly.begin(), hourly.end());
    EXPECT_EQ(hourly, expectedHourly) << what;
}

TEST(TrafficStoreOracle, RandomRowsWrittenReadAndPruned) {
    if (!test::hasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    // The apps are: no app, each signer kind, and an identifier with non-ASCII letters and a
    // colon, which its storage key must carry unchanged.
    const std::vector<std::optional<AppIdentity>> apps = {
        std::nullopt,
        AppIdentity(Signer::apple(), "com.apple.Safari"),
        AppIdentity(Signer::team("ABCDE12345"), "com.example.mail"),
        AppIdentity(Signer::unverified(), "/usr/bin/curl"),
        AppIdentity(Signer::team("Z9"), "com.exämple.ünï:code"),
    };
    // The hosts include addresses, "?", the ellipsis, a one-letter name and two hosts differing
    // only after an embedded NUL, so hosts must be stored and matched by full length. Address
    // hosts always carry the flag; others get it one time in ten below.
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"www.example.com", false}, {"cdn.example.net", false}, {"ads.example.org", false},
        {"10.0.0.1", true},         {"2001:db8:0:0:0:0:0:1", true}, {"?", true},
        {"\xe2\x80\xa6", false},    {std::string("a\0b", 3), false}, {std::string("a\0c", 3), false},
        {"a", false},               {"tracker.example", false},     {"mail.example.co.uk", false},
    };
    const std::vector<uint32_t> owners = {0, 501, 502};

    // A fixed seed gives the same rows on every run, so a failure reproduces.
    std::mt19937_64 random(20240620);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };

    test::TemporaryDirectory directory;
    const std::string path = directory.file("traffic.sqlite");
    TrafficStore store(path);

    json rows = json::array();
    // 30 batches of 50 rows go in, each batch in its own committed transaction; 1500 rows over
    // these keys repeat many keys, exercising the merge the script models.
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<TrafficStore::Row> batchRows;
        for (int i = 0; i < 50; ++i) {
            const auto& [host, isAddress] = hosts[pick(hosts.size())];
            const int64_t hour = firstHour + static_cast<int64_t>(pick(hours)) * 3600;
            // Whole or quarter seconds, so that the dates travel through JSON unchanged.
            const double first = static_cast<double>(hour) + static_cast<double>(pick(14400)) / 4;
            const double last = first + static_cast<double>(pick(400));
            TrafficRecord record(apps[pick(apps.size())], host, isAddress ? true : pick(10) == 0,
                                 ReferenceDate::fromUnix(first));
            record.lastSeen = ReferenceDate::fromUnix(last);
            record.bytesIn = pick(1000000);
            record.bytesOut = pick(3) == 0 ? 0 : pick(100000);
            record.flows = pick(4);
            // pick(flows + 1) lies in 0...flows, so blockedFlows never exceeds flows.
            record.blockedFlows = pick(record.flows + 1);
            // About half the rows get a cause from 1 to 5; the rest send 0 to the script, which
            // means none.
            if (pick(2) == 0) record.lastBlockCause = static_cast<BlockCause>(1 + pick(5));
            const uint32_t owner = owners[pick(owners.size())];
            // The row mirrors the insert in the script's column order, and it is built before
            // record is moved into batchRows.
            rows.push_back({owner, record.app ? record.app->storageKey() : "", record.host, hour,
                            record.hostIsAddress ? 1 : 0, record.bytesIn, record.bytesOut, record.flows,
                            record.blockedFlows, ReferenceDate::toUnix(record.firstSeen),
                            ReferenceDate::toUnix(record.lastSeen),
                            record.lastBlockCause ? BlockCauses::rawValue(*record.lastBlockCause) : 0});
            batchRows.push_back({owner, hour, std::move(record)});
        }
        auto transaction = store.transaction();
        store.insert(batchRows);
        transaction.commit();
    }

    // The queries cover: no limit; owner subsets, including an empty one; later start hours down
    // to the last; afterEverything; and pair filters. The pair filters are an address with no app,
    // a NUL host, a non-ASCII app and a pair never written.
    const std::vector<Query> queries = {
        {TrafficHour::noLimit, {}, {}},
        {TrafficHour::noLimit, {}, std::vector<uint32_t>{0, 501}},
        {TrafficHour::noLimit, {}, std::vector<uint32_t>{502}},
        {TrafficHour::noLimit, {}, std::vector<uint32_t>{}},
        {firstHour + 10 * 3600, {}, {}},
        {firstHour + 25 * 3600, {}, std::vector<uint32_t>{0, 501}},
        {firstHour + (hours - 1) * 3600, {}, {}},
        {TrafficHour::afterEverything, {}, {}},
        {TrafficHour::noLimit, TrafficStore::Pair{std::nullopt, "10.0.0.1"}, {}},
        {TrafficHour::noLimit, TrafficStore::Pair{apps[1], std::string("a\0b", 3)}, std::vector<uint32_t>{0, 502}},
        {firstHour + 5 * 3600, TrafficStore::Pair{apps[4], "www.example.com"}, {}},
        {TrafficHour::noLimit, TrafficStore::Pair{apps[2], "no.such.host"}, {}},
    };
    // ask runs every query against the store as it stands, so the same queries are answered before
    // and after pruning.
    auto ask = [&] {
        std::vector<Answer> answers;
        for (const Query& q : queries) answers.push_back({store.records(q.fromHour, q.pair, q.owners),
                                                          store.hourly(q.fromHour, q.owners)});
        return answers;
    };
    const auto before = ask();
    // The cutoff is 20 hours in: the script's kept drops every row whose hour is below it, from
    // both tables.
    const int64_t cutoff = firstHour + 20 * 3600;
    {
        auto transaction = store.transaction();
        store.prune(cutoff);
        transaction.commit();
    }
    const auto after = ask();

    json document{{"rows", rows}, {"cutoff", cutoff}, {"queries", json::array()}};
    for (const Query& q : queries) document["queries"].push_back(queryJSON(q));
    test::TemporaryFile input(document.dump());
    test::TemporaryFile script(oracle);
    const auto result =
        test::runCommand("python3 " + shellQuoted(script.path()) + " " + shellQuoted(input.path()) + " " + shellQuoted(path));
    ASSERT_EQ(result.status, 0) << result.output;
    const json expected = json::parse(result.output);

    // The errors list is empty only when both stored tables equal the script's kept tables
    // exactly.
    EXPECT_EQ(expected["errors"], json::array());
    for (size_t i = 0; i < queries.size(); ++i) {
        const std::string what = "query " + std::to_string(i) + " " + queryJSON(queries[i]).dump();
        expectAnswer(before[i], expected["before"][i], expected["hourlyBefore"][i], what + " before pruning");
        expectAnswer(after[i], expected["after"][i], expected["hourlyAfter"][i], what + " after pruning");
    }
    // The random rows reach every query's shape: most queries answer something.
    EXPECT_GT(expected["before"][0].size(), 40u);
}

}  // namespace
}  // namespace tovrin
