// Insights over a fixture database written with the sqlite3 shell, one app or identifier per case
// of the rules, checked twice: against the expected insights written out here, and, for every
// viewer, against Python, which reads the same file with its own sqlite3 module and derives the
// insights in plain Python (no grouping or ordering in SQL).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficAggregator.h"
#include "tests/support/ExternalTools.h"
#include "tests/traffic/SQLiteShell.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Signer = AppIdentity::Signer;

constexpr double now = 1718881200;  // 2024-06-20 11:00 UTC, Unix seconds
constexpr double day = 86400;

constexpr const char* reference = R"PY(
import json, sqlite3, sys
path, now, window = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
owners = json.loads(sys.argv[4])
OFFSET = 978307200.0
GENERIC = {"co", "com", "net", "org", "gov", "edu", "ac", "or", "ne", "go", "mil", "gob", "nom", "sch", "ltd", "plc"}
start = now - window
established = start - 86400
con = sqlite3.connect(path)

def domain(host):  # ASCII hosts only
    labels = [l for l in host.split(".") if l]
    if len(labels) < 3:
        return host
    keep = 3 if len(labels[-1]) == 2 and labels[-2] in GENERIC else 2
    return ".".join(labels[-keep:])

def parse(key):
    if key.startswith("apple:"):
        return {"apple": {}}, key[6:]
    if key.startswith("path:"):
        return {"unverified": {}}, key[5:]
    if key.startswith("team:") and ":" in key[5:]:
        team, identifier = key[5:].split(":", 1)
        return {"team": {"_0": team}}, identifier
    return None

first = {}
for owner, app, host, is_address, seen in con.execute("SELECT owner, app, host, is_address, first_seen FROM traffic"):
    if (owners is not None and owner not in owners) or app == "" or is_address != 0 or host == "\u2026":
        continue
    first[(app, host)] = min(first.get((app, host), seen), seen)
hosts = {}
for (app, host), seen in first.items():
    hosts.setdefault(app, []).append((seen, host))
versions = list(con.execute("SELECT app, version, first_seen FROM app_versions"))

found = []
identifiers = set()
for app in sorted(hosts):
    parsed = parse(app)
    if parsed is None:
        continue
    identifiers.add(parsed[1])
    sightings = sorted(hosts[app])
    if not sightings[0][0] < established:
        continue
    earliest = {}
    for seen, host in sightings:
        earliest.setdefault(domain(host), seen)
    new = sorted((seen, d) for d, seen in earliest.items() if seen >= start)
    if not new:
        continue
    date = new[0][0]
    updates = sorted((seen, v) for a, v, seen in versions if a == app and start <= seen <= date + 3600)
    before = [v for a, v, seen in versions if a == app and seen < start]
    payload = {"app": {"signer": parsed[0], "identifier": parsed[1]}, "domains": [d for _, d in new[:5]],
               "total": len(new)}
    if updates and before:
        payload["sinceVersion"] = updates[-1][1]
    found.append((date, {"kind": {"newDomains": payload}, "date": date - OFFSET}))

rows = sorted(con.execute("SELECT identifier, signer, first_seen FROM signers"), key=lambda r: (r[0], r[2]))
for previous, row in zip(rows, rows[1:]):
    if previous[0] != row[0] or previous[1] == row[1] or row[2] < start:
        continue
    if owners is not None and row[0] not in identifiers:
        continue
    old, new = parse(previous[1]), parse(row[1])
    if old and new:
        found.append((row[2], {"kind": {"signerChanged": {"identifier": row[0], "from": old[0], "to": new[0]}},
                               "date": row[2] - OFFSET}))
found.sort(key=lambda f: -f[0])
print(json.dumps([f[1] for f in found]))
)PY";

// The traffic, versions and signers of the cases, at dates relative to now.
std::string fixtureSQL() {
    std::string sql = "BEGIN;\n";
    auto traffic = [&](uint32_t owner, const std::string& app, const std::string& host, double secondsBefore,
                       bool isAddress = false) {
        const double seen = now - secondsBefore;
        const int64_t hour = static_cast<int64_t>(seen) / 3600 * 3600;
        sql += "INSERT INTO traffic VALUES (" + std::to_string(owner) + ", '" + app + "', '" + host + "', " +
               std::to_string(hour) + ", " + (isAddress ? "1" : "0") + ", 1, 1, 1, 0, " + std::to_string(seen) +
               ", " + std::to_string(seen + 5) + ", 0);\n";
    };
    auto version = [&](const std::string& app, const std::string& text, double secondsBefore) {
        sql += "INSERT INTO app_versions VALUES ('" + app + "', '" + text + "', " + std::to_string(now - secondsBefore) +
               ");\n";
    };
    auto signer = [&](const std::string& identifier, const std::string& text, double secondsBefore) {
        sql += "INSERT INTO signers VALUES ('" + identifier + "', '" + text + "', " +
               std::to_string(now - secondsBefore) + ");\n";
    };
    // An app first seen 10 days ago reaches two new domains 2 and 1 days ago; a new host of a
    // domain it reached before the window is no new domain.
    traffic(0, "team:T1:com.a", "old.example", 10 * day);
    traffic(0, "team:T1:com.a", "new1.example", 2 * day);
    traffic(0, "team:T1:com.a", "new2.example", 1 * day);
    traffic(0, "team:T1:com.a", "www.old.example", 1 * day);
    // Apps first seen 3 and 7.5 days ago are new themselves.
    traffic(0, "team:T1:com.b", "b1.example", 3 * day);
    traffic(0, "team:T1:com.b", "b2.example", 1 * day);
    traffic(0, "apple:com.c", "c1.example", 7.5 * day);
    traffic(0, "apple:com.c", "c2.example", 1 * day);
    // Seven new domains: five listed.
    traffic(0, "apple:com.d", "d0.example", 25 * day);
    for (int i = 1; i <= 7; ++i) traffic(0, "apple:com.d", "d" + std::to_string(i) + ".example", 6 * day - i * 3600);
    // Addresses, the overflow host and traffic without an app never count.
    traffic(0, "path:/usr/bin/e", "e0.example", 20 * day);
    traffic(0, "path:/usr/bin/e", "10.1.2.3", 1 * day, true);
    traffic(0, "path:/usr/bin/e", "\xE2\x80\xA6", 1 * day);
    traffic(0, "", "noapp0.example", 20 * day);
    traffic(0, "", "noapp1.example", 1 * day);
    // Updated to 2.0 just before its first new domain, from 1.0 before the window.
    traffic(0, "team:T2:com.f", "f0.example", 20 * day);
    traffic(0, "team:T2:com.f", "f1.example", 2 * day);
    version("team:T2:com.f", "1.0", 20 * day);
    version("team:T2:com.f", "2.0", 2 * day);
    // Only 2.0 ever noted: newly installed, not updated. Its new domain has a two-letter top level.
    traffic(0, "team:T2:com.g", "g0.example", 20 * day);
    traffic(0, "team:T2:com.g", "shop.g1.co.uk", 3 * day);
    version("team:T2:com.g", "2.0", 3 * day);
    // Signers: a change 1 day ago (traffic of owner 501), one 9 days ago, one seen only by owner 502,
    // and one from the platform's signer to a team.
    signer("com.h", "team:A:", 30 * day);
    signer("com.h", "team:B:", 1 * day);
    traffic(501, "team:B:com.h", "h.example", 25 * day);
    signer("com.i", "team:A:", 40 * day);
    signer("com.i", "team:B:", 9 * day);
    traffic(0, "team:B:com.i", "i.example", 40 * day);
    signer("com.j", "team:A:", 30 * day);
    signer("com.j", "team:B:", day / 2);
    traffic(502, "team:B:com.j", "j.example", 25 * day);
    signer("com.k", "apple:", 20 * day);
    signer("com.k", "team:K:", 2 * day);
    traffic(0, "apple:com.k", "k.example", 20 * day);
    return sql + "COMMIT;\n";
}

Date before(double seconds) {
    return ReferenceDate::fromUnix(now - seconds);
}

TEST(TrafficInsights, TheCasesOfTheRulesAgainstAnIndependentReference) {
    if (!test::hasSQLiteShell() || !test::hasTool("python3")) GTEST_SKIP() << "needs the sqlite3 shell and python3";
    test::TemporaryDirectory directory;
    const std::string path = directory.file("traffic.sqlite");
    TrafficAggregator aggregator(path, 100, 100);
    ASSERT_TRUE(aggregator.isPersistent());
    test::sqliteShell(path, fixtureSQL());

    const AppIdentity a(Signer::team("T1"), "com.a");
    const Insight j{Insight::SignerChanged{"com.j", Signer::team("A"), Signer::team("B")}, before(day / 2)};
    const Insight h{Insight::SignerChanged{"com.h", Signer::team("A"), Signer::team("B")}, before(1 * day)};
    const Insight newOfA{Insight::NewDomains{a, {"new1.example", "new2.example"}, 2, std::nullopt}, before(2 * day)};
    const Insight newOfF{Insight::NewDomains{AppIdentity(Signer::team("T2"), "com.f"), {"f1.example"}, 1, "2.0"}, before(2 * day)};
    const Insight k{Insight::SignerChanged{"com.k", Signer::apple(), Signer::team("K")}, before(2 * day)};
    const Insight newOfG{Insight::NewDomains{AppIdentity(Signer::team("T2"), "com.g"), {"g1.co.uk"}, 1, std::nullopt}, before(3 * day)};
    const Insight newOfD{Insight::NewDomains{AppIdentity(Signer::apple(), "com.d"),
                                             {"d1.example", "d2.example", "d3.example", "d4.example", "d5.example"}, 7,
                                             std::nullopt},
                         before(6 * day - 3600)};
    // Newest first; of equal dates new domains before signer changes, each by app key or identifier.
    EXPECT_EQ(aggregator.insights(ReferenceDate::fromUnix(now), std::nullopt),
              (std::vector<Insight>{j, h, newOfA, newOfF, k, newOfG, newOfD}));
    // Viewer 501 has no traffic of an app named com.j, which only owner 502 used.
    EXPECT_EQ(aggregator.insights(ReferenceDate::fromUnix(now), 501),
              (std::vector<Insight>{h, newOfA, newOfF, k, newOfG, newOfD}));

    test::TemporaryFile script(reference);
    for (const std::optional<uint32_t> viewer : {std::optional<uint32_t>(), std::optional<uint32_t>(0),
                                                 std::optional<uint32_t>(501), std::optional<uint32_t>(502)}) {
        SCOPED_TRACE(viewer ? std::to_string(*viewer) : "no viewer");
        const json owners = viewer ? json::array({0, *viewer}) : json();
        const auto result = test::runCommand("python3 " + test::shellQuoted(script.path()) + " " +
                                             test::shellQuoted(path) + " " + std::to_string(now) + " " +
                                             std::to_string(TrafficAggregator::insightWindow) + " " +
                                             test::shellQuoted(owners.dump()));
        ASSERT_EQ(result.status, 0) << result.output;
        json answer = json::array();
        for (const Insight& insight : aggregator.insights(ReferenceDate::fromUnix(now), viewer))
            answer.push_back(json(insight.toJSON()));
        EXPECT_EQ(answer, json::parse(result.output));
    }
}

}  // namespace
}  // namespace tovrin
