// The built filter process replaying the repository's sample: its verdict lines, its summary and
// the traffic history it leaves in the state folder, after a whole replay and after a stop signal.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/process/FilterProcess.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;

const fs::path samples = fs::path(TOVRIN_TEST_DATA_DIR).parent_path().parent_path() / "samples";

// host, flows, blocked, block cause (1 a rule, 2 a list)
using Row = std::tuple<std::string, int, int, int>;

// What the sample's rules (block www.example.net) and list (www.example.org, large.example.com)
// decide for the sample capture's eight flows.
const std::set<Row> expectedRows = {
    {"www.example.org", 1, 1, 2}, {"large.example.com", 1, 1, 2}, {"www.example.net", 1, 1, 1},
    {"example.com", 2, 0, 0},     {"127.0.0.2", 2, 0, 0},         {"0:0:0:0:0:0:0:1", 1, 0, 0},
};

const std::vector<std::string> expectedVerdicts = {
    "BLOCK app=? domain=www.example.org via=tls addr=127.0.0.1 port=8443",
    "allow app=? domain=example.com via=tls addr=0:0:0:0:0:0:0:1 port=8443",
    "BLOCK app=? domain=large.example.com via=tls addr=127.0.0.1 port=8443",
    "BLOCK app=? domain=www.example.net via=http addr=127.0.0.1 port=8080",
    "allow app=? domain=example.com via=quic addr=127.0.0.1 port=443",
};

class FilterProcessTests : public ::testing::Test {
  protected:
    void SetUp() override {
        state = fs::temp_directory_path() / ("tovrin-process-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(state);
        fs::copy(samples / "state", state, fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(state); }

    std::vector<std::string> arguments(std::string capture) const {
        return {"--state", state.string(), "--log-level", "info", "--log-private", std::move(capture)};
    }

    std::set<Row> historyRows() const {
        std::set<Row> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((state / "traffic.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT host, flows, blocked, block_cause FROM traffic", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    rows.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                 sqlite3_column_int(statement, 1), sqlite3_column_int(statement, 2),
                                 sqlite3_column_int(statement, 3));
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }

    fs::path state;
};

TEST_F(FilterProcessTests, replaysTheSampleIntoTheHistory) {
    FilterProcess filter(TOVRIN_FILTER_PATH, arguments((samples / "sample.pcapng").string()));
    ASSERT_TRUE(filter.started());
    ASSERT_EQ(filter.wait(), 0) << filter.errors();

    for (const std::string& line : expectedVerdicts)
        EXPECT_NE(filter.errors().find(line), std::string::npos) << line;
    EXPECT_NE(filter.errors().find("error: XPC service not started: bundle has no service name or team ID"),
              std::string::npos);
    EXPECT_NE(filter.output.find("flows: 8 (TCP 4, UDP 4): 5 passed, 3 dropped"), std::string::npos)
        << filter.output;
    for (const char* line :
         {"  BLOCK blocklist: 2\n", "  BLOCK domainRule: 1\n", "  allow defaultAllow: 5\n",
          "  tls: 3 (example.com, large.example.com, www.example.org)\n", "  http: 1 (www.example.net)\n",
          "  quic: 1 (example.com)\n", "  custom-sample: 2\n"}) {
        EXPECT_NE(filter.output.find(line), std::string::npos) << line << filter.output;
    }
    EXPECT_EQ(historyRows(), expectedRows);
}

// Standard input keeps the replay open after the capture's packets: the flows are decided but the
// replay has not ended when the signal comes.
TEST_F(FilterProcessTests, stopSignalKeepsEveryDecidedFlowInTheHistory) {
    std::ifstream file(samples / "sample.pcapng", std::ios::binary);
    const std::string capture{std::istreambuf_iterator<char>(file), {}};

    for (const int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        fs::remove(state / "traffic.sqlite");
        fs::remove(state / "traffic.sqlite-wal");
        fs::remove(state / "traffic.sqlite-shm");
        FilterProcess filter(TOVRIN_FILTER_PATH, arguments("-"));
        ASSERT_TRUE(filter.started());
        ASSERT_TRUE(filter.write(capture));
        filter.errorUntil(expectedVerdicts.back());
        filter.signal(stopSignal);
        filter.errorUntil("stopping on signal " + std::to_string(stopSignal));
        // The replay notices the stop at its next read.
        filter.closeInput();
        ASSERT_EQ(filter.wait(), 0) << filter.errors();

        // A stopped replay leaves its flows open: no closing reports, the provider stopped at once.
        EXPECT_NE(filter.errors().find("stopFilter"), std::string::npos);
        EXPECT_EQ(historyRows(), expectedRows);
    }
}

TEST_F(FilterProcessTests, refusesABadCommandLine) {
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {},
             {"--app", "80"},
             {"--app", "70000=1", "x.pcap"},
             {"--state", "relative", "x.pcap"},
             {"--live", "x.pcap"},
             {"--live-netns"},
             {"--live-netns", "../../proc/1/ns/net"},
             {"--live-netns", ".."}}) {
        FilterProcess filter(TOVRIN_FILTER_PATH, bad);
        ASSERT_TRUE(filter.started());
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("usage: tovrin-filter"), std::string::npos);
    }
    FilterProcess missing(TOVRIN_FILTER_PATH, arguments((state / "missing.pcap").string()));
    EXPECT_EQ(missing.wait(), 1);
    FilterProcess noNamespace(TOVRIN_FILTER_PATH,
                              {"--state", state.string(), "--live-netns", "tovrin-no-such-namespace"});
    EXPECT_EQ(noNamespace.wait(), 1);
    EXPECT_NE(noNamespace.errors().find("cannot enter the network namespace"), std::string::npos);
}

// The vendor configuration an administrator installed: a domain it blocks is blocked for every
// app, on top of the user's rules and lists.
TEST_F(FilterProcessTests, appliesTheOrganizationsConfiguration) {
    const fs::path configuration = state / "configuration.json";
    std::ofstream(configuration) << R"({"Organization": "Example Ltd", "BlockedDomains": ["example.com"]})";
    std::vector<std::string> line = arguments((samples / "sample.pcapng").string());
    line.insert(line.begin(), {"--configuration", configuration.string()});
    FilterProcess filter(TOVRIN_FILTER_PATH, line);
    ASSERT_EQ(filter.wait(), 0) << filter.errors();
    for (const char* verdict : {"BLOCK app=? domain=example.com via=tls addr=0:0:0:0:0:0:0:1 port=8443",
                                "BLOCK app=? domain=example.com via=quic addr=127.0.0.1 port=443"}) {
        EXPECT_NE(filter.errors().find(verdict), std::string::npos) << verdict << "\n" << filter.errors();
    }
}

// A configuration that does not read stops the start: a filter without the policy meant for it
// would let through what the organization blocks.
TEST_F(FilterProcessTests, refusesAConfigurationThatIsNotAJSONObject) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"array.json", R"([{"BlockEverything": true}])", "is not a vendor configuration: the configuration is an array"},
             {"null.json", R"({"BlockedApps": null})", "null has no value in a configuration (in \"BlockedApps\")"},
             {"cut.json", R"({"BlockedApps": [)", "is not a vendor configuration: [json.exception.parse_error"},
             {"missing.json", "", "cannot read the configuration"}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = state / c.name;
        if (!c.text.empty()) std::ofstream(path) << c.text;
        FilterProcess filter(TOVRIN_FILTER_PATH, {"--configuration", path.string(), "--live"});
        ASSERT_TRUE(filter.started());
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("tovrin-filter: "), std::string::npos) << filter.errors();
        EXPECT_NE(filter.errors().find(c.error), std::string::npos) << filter.errors();
    }
}

}  // namespace
}  // namespace tovrin::test
