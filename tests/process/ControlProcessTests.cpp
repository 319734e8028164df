// The control interface between two real processes: tovrin-filter serving its socket, and
// tovrin-ctl (signed into a temporary trust store) asking as root, an administrator, and as the
// ordinary user 65534. Clients that misbehave are a small Python program that speaks the socket's
// framing by hand, signed as well so that it passes the peer check.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/process/FilterProcess.h"
#include "tests/support/Commands.h"
#include "tests/support/SignatureFixtures.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t root = 0;
constexpr uint32_t nobody = 65534;
const std::string service = "test.control";
const fs::path systemPython = "/usr/bin/python3";

// A pcap header alone: the replay waits for packets while standard input stays open.
const std::string emptyCapture(
    "\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xff\xff\x00\x00\x01\x00\x00\x00",
    24);

// Waits for what another process does; the bound only keeps a broken filter from hanging the test.
template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string asUser(uint32_t uid) {
    if (uid == root) return "";
    const std::string id = std::to_string(uid);
    return "setpriv --reuid " + id + " --regid " + id + " --clear-groups ";
}

// Rows of three owners in the history of the current hour: the system's, the ordinary user's,
// and another user's, with 1, 10 and 100 flows.
const std::vector<std::pair<uint32_t, int>> seededOwners = {{0, 1}, {nobody, 10}, {1000, 100}};

std::string hostOf(uint32_t owner) {
    return "owner" + std::to_string(owner) + ".example";
}

class ControlProcessTests : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: clients run as other users and the trust store must be root's";
        }
        if (!hasTool("setpriv") || !hasTool("sqlite3") || !hasTool("sha256sum")) {
            GTEST_SKIP() << "needs setpriv, sqlite3 and sha256sum";
        }
        fs::permissions(folder.path(), fs::perms(0755));
        for (const char* name : {"bin", "trust", "state", "run", "files"}) {
            fs::create_directory(folder.path() / name);
            fs::permissions(folder.path() / name, fs::perms(0755));
        }
        // Copies in a folder every user can reach; the build folder may not be.
        fs::copy_file(TOVRIN_CTL_PATH, client);
        fs::copy_file(TOVRIN_CTL_PATH, unsignedClient);
        fs::copy_file(fs::path(TOVRIN_PROCESS_TESTS_DIR) / "ControlPeer.py", peerScript);
        fs::permissions(peerScript, fs::perms(0644));

        // The system's interpreter itself (not a wrapper that starts another), signed as the app.
        if (!fs::exists(systemPython)) GTEST_SKIP() << "needs " << systemPython;
        const fs::path python = fs::canonical(systemPython);
        python_ = python.string();
        fs::copy_file(python, unsignedPython);
        for (const auto& [name, path] :
             {std::pair{"ctl", fs::canonical(client)}, std::pair{"python", python}}) {
            writeRecord(folder.path() / "trust", name,
                        json{{"path", path.string()},
                             {"identifier", "org.tovrin.app"},
                             {"teamIdentifier", "TOVRINDEV1"},
                             {"sha256", checksum("sha256sum", path)}});
        }
        write(bundle, json{{"CFBundleIdentifier", "org.tovrin.filter"},
                           {"TovrinAppBundleID", "org.tovrin.app"},
                           {"TovrinTeamID", "TOVRINDEV1"},
                           {"TovrinAdministratorsGroup", administratorsGroup},
                           {"NetworkExtension", {{"NEMachServiceName", service}}}}
                          .dump());
        seedHistory();

        nobodyReaches_ = runCommand(asUser(nobody) + "test -x " + shellQuoted(client.string())).status == 0;

        filter = std::make_unique<FilterProcess>(
            TOVRIN_FILTER_PATH,
            std::vector<std::string>{"--state", (folder.path() / "state").string(), "--bundle",
                                     bundle.string(), "--trust-store", (folder.path() / "trust").string(),
                                     "--control-folder", (folder.path() / "run").string(), "--log-level",
                                     "info", "-"});
        ASSERT_TRUE(filter->started());
        ASSERT_TRUE(filter->write(emptyCapture));
        ASSERT_TRUE(eventually([&] { return listening(); })) << filter->errors();
    }

    void TearDown() override {
        if (!filter) return;
        filter->signal(SIGTERM);
        filter->closeInput();
        EXPECT_EQ(filter->wait(), 0) << filter->errors();
    }

    // The history as the filter stores it, written before the filter opens it.
    void seedHistory() const {
        const int64_t hour = static_cast<int64_t>(std::time(nullptr)) / 3600 * 3600;
        std::string sql =
            "CREATE TABLE traffic (owner INTEGER NOT NULL, app TEXT NOT NULL, host TEXT NOT NULL, hour "
            "INTEGER "
            "NOT NULL, is_address INTEGER NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, "
            "flows "
            "INTEGER NOT NULL, blocked INTEGER NOT NULL, first_seen REAL NOT NULL, last_seen REAL NOT NULL, "
            "block_cause INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (app, host, owner, hour)) WITHOUT ROWID;\n"
            "CREATE INDEX traffic_hour ON traffic (hour);\n"
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;\n"
            "CREATE TABLE app_versions (app TEXT NOT NULL, version TEXT NOT NULL, first_seen REAL NOT NULL, "
            "PRIMARY KEY (app, version)) WITHOUT ROWID;\n"
            "CREATE TABLE signers (identifier TEXT NOT NULL, signer TEXT NOT NULL, first_seen REAL NOT NULL, "
            "PRIMARY KEY (identifier, signer)) WITHOUT ROWID;\n"
            "CREATE TABLE traffic_hourly (hour INTEGER NOT NULL, owner INTEGER NOT NULL, app TEXT NOT NULL, "
            "bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, flows INTEGER NOT NULL, blocked INTEGER "
            "NOT "
            "NULL, PRIMARY KEY (hour, owner, app)) WITHOUT ROWID;\n"
            "PRAGMA user_version = 4;\n";
        for (const auto& [owner, flows] : seededOwners) {
            const std::string values = std::to_string(flows * 100) + ", " + std::to_string(flows * 10) +
                                       ", " + std::to_string(flows) + ", 0";
            sql += "INSERT INTO traffic VALUES (" + std::to_string(owner) + ", '', '" + hostOf(owner) +
                   "', " + std::to_string(hour) + ", 0, " + values + ", " + std::to_string(hour + 1) + ", " +
                   std::to_string(hour + 2) + ", 0);\n";
            sql += "INSERT INTO traffic_hourly VALUES (" + std::to_string(hour) + ", " +
                   std::to_string(owner) + ", '', " + values + ");\n";
        }
        if (extraHostsOfNobody > 0) {
            const std::string h = std::to_string(hour);
            sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(extraHostsOfNobody) + ") INSERT INTO traffic SELECT " +
                   std::to_string(nobody) + ", '', 'host' || i || '.many.example', " + h +
                   ", 0, 100, 10, 1, 0, " + h + " + 1, " + h + " + 2, 0 FROM n;\n";
        }
        const fs::path script = folder.path() / "seed.sql";
        write(script, sql);
        const auto result =
            runCommand("sqlite3 " + shellQuoted((folder.path() / "state" / "traffic.sqlite").string()) +
                       " < " + shellQuoted(script.string()) + " 2>&1");
        ASSERT_EQ(result.status, 0) << result.output;
    }

    // Whether the filter accepts connections; waits until it has closed the probe.
    bool listening() const {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        const bool connected =
            ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // The test itself is no signed client: the filter closes this connection after its check,
        // and once it has, the connection no longer counts against the limits.
        char byte = 0;
        while (connected && ::read(descriptor, &byte, 1) > 0) {
        }
        ::close(descriptor);
        return connected;
    }

    std::string socketPath() const { return (folder.path() / "run" / (service + ".sock")).string(); }

    bool nobodyReaches() const { return nobodyReaches_; }
    void needNobody() {
        if (!nobodyReaches_) GTEST_SKIP() << "user 65534 cannot reach the client in " << folder.path();
    }

    struct Answer {
        int status = -1;  // tovrin-ctl's exit status: 0 answered, 1 refused or unanswered
        json body;
    };

    Answer ctl(uint32_t user, const std::vector<std::string>& words, const fs::path& program) const {
        std::string command = asUser(user) + shellQuoted(program.string()) + " --folder " +
                              shellQuoted((folder.path() / "run").string()) + " --service " + service;
        for (const std::string& word : words) command += " " + shellQuoted(word);
        const CommandResult result = runCommand(command + " 2>/dev/null");
        Answer answer;
        answer.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
        answer.body = json::parse(result.output, nullptr, false);
        return answer;
    }
    Answer ctl(uint32_t user, const std::vector<std::string>& words) const {
        return ctl(user, words, client);
    }
    // What tovrin-ctl prints on standard error, and its exit status.
    std::pair<int, std::string> ctlErrors(uint32_t user, const std::vector<std::string>& words) const {
        std::string command = asUser(user) + shellQuoted(client.string()) + " --folder " +
                              shellQuoted((folder.path() / "run").string()) + " --service " + service;
        for (const std::string& word : words) command += " " + shellQuoted(word);
        const CommandResult result = runCommand(command + " 2>&1 >/dev/null");
        return {WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1, result.output};
    }

    // The traffic revision and the state revision.
    std::pair<uint64_t, uint64_t> revisions() const {
        const Answer status = ctl(root, {"status"});
        EXPECT_EQ(status.status, 0);
        if (status.status != 0) return {0, 0};
        return {status.body["trafficRevision"].get<uint64_t>(), status.body["stateRevision"].get<uint64_t>()};
    }

    // The Python peer, as a user, with its report read from its standard error.
    std::unique_ptr<FilterProcess> peer(uint32_t user, std::vector<std::string> arguments) const {
        return peer(user, python_, std::move(arguments));
    }
    std::unique_ptr<FilterProcess> peer(uint32_t user, const std::string& program,
                                        std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {peerScript.string(), socketPath()});
        if (user == root) return std::make_unique<FilterProcess>(program, arguments);
        const std::string id = std::to_string(user);
        arguments.insert(arguments.begin(), {"--reuid", id, "--regid", id, "--clear-groups", program});
        return std::make_unique<FilterProcess>("/usr/bin/setpriv", arguments);
    }
    static json report(FilterProcess& process) {
        const std::string errors = process.errorUntil("}");
        const size_t start = errors.rfind('{');
        return json::parse(start == std::string::npos ? "" : errors.substr(start), nullptr, false);
    }

    fs::path file(const std::string& name, const std::string& text) const {
        const fs::path path = folder.path() / "files" / name;
        write(path, text);
        return path;
    }

    // Set by a fixture's constructor, before the filter starts.
    std::string administratorsGroup = "sudo";
    int extraHostsOfNobody = 0;  // more rows of user 65534's history, one host each

    TemporaryFolder folder;
    fs::path client = folder.path() / "bin" / "tovrin-ctl";
    fs::path unsignedClient = folder.path() / "tovrin-ctl";
    fs::path peerScript = folder.path() / "ControlPeer.py";
    fs::path unsignedPython = folder.path() / "bin" / "python-unsigned";
    fs::path bundle = folder.path() / "Info.json";
    std::unique_ptr<FilterProcess> filter;

    std::string python_;

  private:
    bool nobodyReaches_ = false;
};

TEST_F(ControlProcessTests, EveryMethodAnswersWithItsUsersRights) {
    needNobody();
    const std::string rules =
        file("rules.json", R"({"rules":[{"domain":"blocked.example","action":"block","created":787000000}]})")
            .string();
    const std::string profilesText =
        R"({"profiles":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Home","rules":{"rules":[]}}],)"
        R"("activeID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})";
    const std::string profiles = file("profiles.json", profilesText).string();
    const std::string list = file("list.txt", "one.example\ntwo.example\n").string();

    struct Step {
        uint32_t user;
        std::vector<std::string> words;
        json expected;  // the keys the reply must hold with these values
        uint64_t trafficBump;
        uint64_t stateBump;
        std::string contains = {};  // a text the reply must hold
        int status = 0;             // tovrin-ctl's exit status: 1 for a refused change
    };
    const std::vector<Step> steps = {
        {nobody, {"may-change"}, {{"mayChange", false}}, 0, 0},
        {root, {"may-change"}, {{"mayChange", true}}, 0, 0},
        {nobody, {"status"}, json::object(), 0, 0},
        {nobody, {"policy"}, {{"policy", nullptr}}, 0, 0},
        {root, {"policy"}, {{"policy", nullptr}}, 0, 0},
        // Retention: a refused change is answered like one that did nothing, and tovrin-ctl fails.
        {nobody, {"retention", "get"}, {{"retentionDays", 30}}, 0, 0},
        {nobody, {"retention", "set", "7"}, json::object(), 0, 0, "", 1},
        {root, {"retention", "get"}, {{"retentionDays", 30}}, 0, 0},
        {root, {"retention", "set", "7"}, json::object(), 1, 1},
        {nobody, {"retention", "get"}, {{"retentionDays", 7}}, 0, 0},
        // Rules.
        {nobody, {"rules", "set", rules}, {{"result", "notSaved"}, {"revision", 0}}, 0, 0, "", 1},
        {root, {"rules", "set", rules, "999999"}, {{"result", "conflict"}, {"revision", 0}}, 0, 0, "", 1},
        {root, {"rules", "set", rules}, {{"result", "saved"}}, 0, 1},
        {root, {"rules", "get"}, json::object(), 0, 0, "blocked.example"},
        {nobody, {"rules", "get"}, json::object(), 0, 0, "blocked.example"},
        // The state folder's own rules.json, as the filter wrote it, sets the same rules again.
        {root, {"rules", "set", (folder.path() / "state" / "rules.json").string()}, {{"result", "saved"}}, 0, 1},
        {root, {"rules", "get"}, json::object(), 0, 0, "blocked.example"},
        // Profiles.
        {nobody, {"profiles", "get"}, {{"profiles", nullptr}}, 0, 0},
        {nobody, {"profiles", "set", profiles}, {{"saved", false}}, 0, 0, "", 1},
        {root, {"profiles", "get"}, {{"profiles", nullptr}}, 0, 0},
        {root, {"profiles", "set", profiles}, {{"saved", true}}, 0, 1},
        {nobody, {"profiles", "get"}, {{"profiles", json::parse(profilesText)}}, 0, 0},
        // Lists.
        {nobody,
         {"lists", "install", "custom-mine", "Mine", "https://lists.example/mine.txt", list},
         {{"result", -1}},
         0,
         0,
         "",
         1},
        {nobody, {"lists", "get"}, {{"lists", json::array()}}, 0, 0},
        {root,
         {"lists", "install", "custom-mine", "Mine", "https://lists.example/mine.txt", list},
         {{"result", 2}},
         0,
         1},
        {root, {"lists", "get"}, json::object(), 0, 0, "\"custom-mine\""},
        {nobody, {"lists", "remove", "custom-mine"}, json::object(), 0, 0, "", 1},
        {root, {"lists", "remove", "custom-mine"}, json::object(), 0, 1},
        {nobody, {"lists", "get"}, {{"lists", json::array()}}, 0, 0},
        // Pause: anyone may resume, only an administrator may pause.
        {nobody, {"pause", "600"}, json::object(), 0, 0, "", 1},
        {root, {"paused-until"}, {{"pausedUntil", 0}}, 0, 0},
        {root, {"pause", "600"}, json::object(), 0, 1},
        {nobody, {"pause", "-1"}, json::object(), 0, 1},
        {nobody, {"paused-until"}, {{"pausedUntil", 0}}, 0, 0},
        // Traffic: reading is open to all, within the viewer's own traffic; reset is not.
        {nobody, {"traffic", "records"}, json::object(), 0, 0},
        {root, {"traffic", "changes"}, json::object(), 0, 0},
        {nobody, {"traffic", "timeline"}, json::object(), 0, 0},
        {root, {"traffic", "list-blocks"}, {{"listBlocks", json::array()}}, 0, 0},
        {nobody, {"traffic", "list-blocks"}, {{"listBlocks", json::array()}}, 0, 0},
        {root, {"traffic", "insights"}, json::object(), 0, 0},
        {nobody, {"traffic", "insights"}, json::object(), 0, 0},
        {nobody, {"traffic", "reset"}, json::object(), 0, 0, "", 1},
        {root, {"traffic", "reset"}, json::object(), 1, 0},
        {nobody, {"traffic", "records"}, {{"records", json::array()}}, 0, 0},
    };
    auto before = revisions();
    for (const Step& step : steps) {
        std::string trace = std::to_string(step.user) + ":";
        for (const auto& word : step.words) trace += " " + word;
        SCOPED_TRACE(trace);
        const Answer answer = ctl(step.user, step.words);
        ASSERT_EQ(answer.status, step.status);
        for (const auto& [key, value] : step.expected.items())
            EXPECT_EQ(answer.body[key], value) << answer.body;
        EXPECT_NE(answer.body.dump().find(step.contains), std::string::npos) << answer.body;
        const auto after = revisions();
        EXPECT_EQ(after.first - before.first, step.trafficBump);
        EXPECT_EQ(after.second - before.second, step.stateBump);
        before = after;
    }
}

TEST_F(ControlProcessTests, TrafficAnswersHoldOnlyTheViewersTraffic) {
    needNobody();
    // User 0 sees the system's traffic; any other user the system's and its own.
    struct Case {
        uint32_t viewer;
        std::vector<uint32_t> seen;
        int flows;
    };
    for (const Case& c : std::vector<Case>{{root, {0}, 1}, {nobody, {0, nobody}, 11}}) {
        SCOPED_TRACE(c.viewer);
        for (const char* method : {"records", "changes"}) {
            const std::string text = ctl(c.viewer, {"traffic", method}).body.dump();
            for (const auto& [owner, flows] : seededOwners) {
                const bool visible = std::find(c.seen.begin(), c.seen.end(), owner) != c.seen.end();
                EXPECT_EQ(text.find(hostOf(owner)) != std::string::npos, visible) << method << " " << text;
            }
        }
        const Answer timeline = ctl(c.viewer, {"traffic", "timeline"});
        ASSERT_TRUE(timeline.body["timeline"].is_array()) << timeline.body;
        int flows = 0;
        for (const json& bucket : timeline.body["timeline"]) flows += bucket["flows"].get<int>();
        EXPECT_EQ(flows, c.flows) << timeline.body;
    }
}

TEST_F(ControlProcessTests, RefusesAClientWhoseProgramIsNotInTheTrustStore) {
    const auto before = revisions();
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"status"}, {"pause", "600"}, {"traffic", "reset"}}) {
        const Answer answer = ctl(root, words, unsignedClient);
        EXPECT_EQ(answer.status, 1);
        EXPECT_TRUE(answer.body.is_discarded()) << answer.body;
    }
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(ctl(root, {"paused-until"}).body["pausedUntil"], 0);
}

// Misbehaving clients close only their own connection; the filter goes on answering.
TEST_F(ControlProcessTests, SurvivesClientsThatBreakTheProtocol) {
    for (const char* kind : {"oversize", "half", "garbage", "text"}) {
        SCOPED_TRACE(kind);
        const auto abuser = peer(root, {"abuse", kind});
        EXPECT_EQ(report(*abuser), (json{{"admitted", true}, {"replied", false}}));
        EXPECT_EQ(abuser->wait(), 0);
        EXPECT_EQ(ctl(root, {"status"}).status, 0);
    }
    // Clients that leave right after connecting, while their check may still be running.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(peer(root, {"exit"})->wait(), 0);
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// The connection belongs to the process that was checked: a forked child, a process it hands the
// socket to, a program that asked before it ran the signed one, and a child left holding the socket
// while its parent runs the signed program are all closed without an answer.
TEST_F(ControlProcessTests, OnlyTheCheckedProcessIsHeardOnItsConnection) {
    const auto before = revisions();
    const json unanswered = {{"greeted", true}, {"replied", false}};
    {
        const auto forked = peer(root, {"fork"});
        EXPECT_EQ(report(*forked), unanswered);
        EXPECT_EQ(forked->wait(), 0);
    }
    {
        const auto handing = peer(root, {"handoff", unsignedPython.string()});
        EXPECT_EQ(report(*handing), unanswered);
        EXPECT_EQ(handing->wait(), 0);
    }
    // The unsigned program's own check may see it before or after it runs the signed one; either
    // way neither what it sent first nor what its child sends is ever answered.
    for (const char* mode : {"write-first", "fork-exec"}) {
        int greeted = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(attempt));
            const auto attacker = peer(root, unsignedPython.string(), {mode, python_});
            const json outcome = report(*attacker);
            ASSERT_TRUE(outcome.is_object()) << attacker->errors();
            EXPECT_EQ(outcome["replied"], false);
            greeted += outcome["greeted"] == true;
            EXPECT_EQ(attacker->wait(), 0);
        }
        std::cout << mode << ": the signed program was greeted in " << greeted << " of 10 tries\n";
    }
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// A signed client in a user and pid namespace of its own, whose unsigned child names it in the
// credentials it sends (which the kernel allows there, for any process of the namespace): the
// client is refused at its check, so the child is never answered. An ordinary user may make such
// namespaces on most machines; root always may.
TEST_F(ControlProcessTests, AnUnsignedSiblingInANamespaceOfItsOwnIsNeverAnsweredInTheCheckedName) {
    const auto before = revisions();
    for (const uint32_t user : {root, nobody}) {
        SCOPED_TRACE(user);
        if (user == nobody &&
            (!nobodyReaches() || runCommand(asUser(nobody) + "unshare -Urp --fork true 2>&1").status != 0)) {
            std::cout << "user 65534 cannot make a user and pid namespace here; only root is tried\n";
            continue;
        }
        std::vector<std::string> arguments = {
            "-Urp", "--fork", python_, peerScript.string(), socketPath(), "sibling", unsignedPython.string()};
        if (user != root) {
            const std::string id = std::to_string(user);
            arguments.insert(arguments.begin(), {"--reuid", id, "--regid", id, "--clear-groups", "unshare"});
        }
        FilterProcess sibling(user == root ? "/usr/bin/unshare" : "/usr/bin/setpriv", arguments);
        EXPECT_EQ(report(sibling), (json{{"greeted", false}, {"replied", false}}));
        EXPECT_EQ(sibling.wait(), 0) << sibling.errors();
    }
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// A signed client, once answered, runs an unsigned program on the same connection (the same
// process, its id unchanged): the program is not heard.
TEST_F(ControlProcessTests, ASignedClientThatRunsAnUnsignedProgramLosesItsConnection) {
    for (const uint32_t user : {root, nobody}) {
        SCOPED_TRACE(user);
        if (user == nobody && !nobodyReaches()) continue;
        const auto runner = peer(user, {"run", unsignedPython.string()});
        EXPECT_EQ(report(*runner), (json{{"admitted", true}, {"replied", false}}));
        EXPECT_EQ(runner->wait(), 0) << runner->errors();
    }
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// An ordinary user mounts a large program of its own over the signed client's path, in a user and
// mount namespace of its own, and runs it there: the process shows the signed path, yet the filter
// refuses it (without hashing it, as the code-signing tests show), and serves everyone else.
TEST_F(ControlProcessTests, AProgramMountedOverTheSignedClientIsRefused) {
    needNobody();
    const fs::path large = folder.path() / "files" / "large-client";
    fs::copy_file(client, large);
    fs::resize_file(large, fs::file_size(large) + (64u << 20));  // trailing bytes: it still runs
    fs::permissions(large, fs::perms(0755));
    const std::string script = "mount --bind " + shellQuoted(large.string()) + " " + shellQuoted(client.string()) +
                               " && exec " + shellQuoted(client.string()) + " --folder " +
                               shellQuoted((folder.path() / "run").string()) + " --service " + service + " status";
    if (runCommand(asUser(nobody) + "unshare -Urm true 2>&1").status != 0) {
        GTEST_SKIP() << "this machine does not let user 65534 make a user and mount namespace";
    }
    const CommandResult mounted = runCommand(asUser(nobody) + "unshare -Urm sh -c " + shellQuoted(script) + " 2>&1");
    EXPECT_EQ(WEXITSTATUS(mounted.status), 1) << mounted.output;
    EXPECT_NE(mounted.output.find("refused this client"), std::string::npos) << mounted.output;
    EXPECT_EQ(ctl(nobody, {"status"}).status, 0);
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// The filter's peak resident memory, from its status file.
uint64_t peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// An ordinary user's sixteen connections, each announcing the largest request and sending 8 MiB
// of it, pin next to nothing: a user who may change nothing is closed at its first long header.
TEST_F(ControlProcessTests, AnOrdinaryUsersPartialRequestsPinNoMemory) {
    needNobody();
    const uint64_t before = peakResidentKiB(filter->pid());
    const auto holder = peer(nobody, {"hold-partial", "16"});
    EXPECT_EQ(report(*holder), (json{{"held", 0}, {"closed", 16}, {"reasons", std::vector<int>(16, 3)}}));
    const uint64_t after = peakResidentKiB(filter->pid());
    std::cout << "filter peak RSS: " << before << " KiB before, " << after << " KiB under the load\n";
    // Held, the sixteen would pin 128 MiB; the margin absorbs what the sanitizers' allocator and
    // the filter's own start-up add meanwhile on a loaded machine.
    EXPECT_LT(after, before + 64 * 1024);
    holder->closeInput();
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(ctl(nobody, {"status"}).status, 0);

    // An administrator may send large requests, but those still arriving share 240 MiB, of which
    // each user holds at most 80 MiB: one at a time.
    const auto administrator = peer(root, {"hold-partial", "16"});
    EXPECT_EQ(report(*administrator),
              (json{{"held", 1}, {"closed", 15}, {"reasons", std::vector<int>(15, 4)}}));
    std::cout << "filter peak RSS with an administrator's request held: " << peakResidentKiB(filter->pid())
              << " KiB\n";
    administrator->closeInput();
    EXPECT_EQ(administrator->wait(), 0);
    EXPECT_EQ(ctl(root, {"status"}).status, 0);
}

// At most 16 connections per user and 64 in all: four users take 16 each, a fifth user's 65th
// connection is closed, each told why, and an ordinary user's request waits for no one.
TEST_F(ControlProcessTests, LimitsConnectionsPerUserAndInAll) {
    needNobody();
    std::vector<std::unique_ptr<FilterProcess>> holders;
    for (const uint32_t user : {root, nobody, 1001u, 1002u}) {
        SCOPED_TRACE(user);
        holders.push_back(peer(user, {"hold", "17"}));
        EXPECT_EQ(report(*holders.back()),
                  (json{{"answered", 16}, {"closed", 1}, {"reasons", json::array({2})}}));
    }
    const auto late = peer(1003, {"hold", "1"});
    EXPECT_EQ(report(*late), (json{{"answered", 0}, {"closed", 1}, {"reasons", json::array({1})}}));
    late->closeInput();
    EXPECT_EQ(late->wait(), 0);
    EXPECT_EQ(ctl(root, {"status"}).status, 1);

    for (auto& holder : holders) {
        holder->closeInput();
        EXPECT_EQ(holder->wait(), 0);
    }
    EXPECT_TRUE(eventually([&] { return ctl(root, {"status"}).status == 0; }));
    EXPECT_EQ(ctl(nobody, {"status"}).status, 0);
}

// Places are kept for administrators: four ordinary users asking for 16 connections each get the
// 56 places open to everyone, the last eight are refused with the reason, and root is served.
// tovrin-ctl of yet another user prints the filter's reason.
TEST_F(ControlProcessTests, RootIsAdmittedWhileOrdinaryUsersHoldEveryOtherPlace) {
    needNobody();
    std::vector<std::unique_ptr<FilterProcess>> holders;
    for (const uint32_t user : {nobody, 1001u, 1002u}) {
        SCOPED_TRACE(user);
        holders.push_back(peer(user, {"hold", "16"}));
        EXPECT_EQ(report(*holders.back()),
                  (json{{"answered", 16}, {"closed", 0}, {"reasons", json::array()}}));
    }
    holders.push_back(peer(1003, {"hold", "16"}));
    EXPECT_EQ(report(*holders.back()),
              (json{{"answered", 8}, {"closed", 8}, {"reasons", std::vector<int>(8, 1)}}));

    EXPECT_EQ(ctl(root, {"status"}).status, 0);
    const auto [status, errors] = ctlErrors(1004, {"status"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("the filter closed the connection: it holds as many connections as it takes"),
              std::string::npos)
        << errors;

    for (auto& holder : holders) {
        holder->closeInput();
        EXPECT_EQ(holder->wait(), 0);
    }
    EXPECT_TRUE(eventually([&] { return ctl(1004, {"status"}).status == 0; }));
}

// tovrin-ctl prints the reason the filter gives, rather than a refusal of its signature or a
// connection closed without a word: here a change longer than an ordinary user may send.
TEST_F(ControlProcessTests, TovrinCtlPrintsTheReasonTheFilterGives) {
    needNobody();
    std::string rules = R"({"rules":[)";
    for (int i = 0; i < 100; ++i) {
        rules += std::string(i ? "," : "") + R"({"domain":"blocked)" + std::to_string(i) +
                 R"(.example","action":"block","created":787000000})";
    }
    rules += "]}";
    ASSERT_GT(rules.size(), 4096u);
    const std::string path = file("long-rules.json", rules).string();
    const auto [status, errors] = ctlErrors(nobody, {"rules", "set", path});
    EXPECT_EQ(status, 1);
    EXPECT_NE(errors.find("the filter closed the connection: the request is longer than this user may send"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("signed"), std::string::npos) << errors;
    EXPECT_EQ(ctl(root, {"rules", "set", path}).body["result"], "saved");
}

// A refused change ends tovrin-ctl with status 1 and says why on standard error, as its other
// failures do, while the reply is printed as before.
TEST_F(ControlProcessTests, ARefusedChangeExitsNonzeroWithTheReason) {
    needNobody();
    const std::string rules = file("rules.json", R"({"rules":[]})").string();
    const std::string rights = "this user may not change the filter's settings: only root and the members of the "
                               "group \"sudo\"";
    struct Case {
        uint32_t user;
        std::vector<std::string> words;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {nobody, {"retention", "set", "7"}, rights},
             {nobody, {"rules", "set", rules}, rights},
             {nobody, {"traffic", "reset"}, rights},
             {nobody, {"pause", "60"}, rights},
             {root, {"rules", "set", rules, "999999"}, "the rules changed since revision 999999"},
         }) {
        SCOPED_TRACE(c.words.front() + " " + c.words[1]);
        const auto [status, errors] = ctlErrors(c.user, c.words);
        EXPECT_EQ(status, 1);
        EXPECT_NE(errors.find("tovrin-ctl: the filter refused the change: " + c.reason), std::string::npos) << errors;
    }
    EXPECT_EQ(ctl(root, {"retention", "get"}).body["retentionDays"], 30);
}

// The rules tovrin-ctl sends are saved, and those the filter will not apply are named in its
// answer: the 65th rule limited to a network, and a rule whose only condition has a misspelt key,
// which leaves it none. tovrin-ctl ends with status 3 and names them on standard error.
TEST_F(ControlProcessTests, RulesThatWillNotBeAppliedAreNamedInTheAnswer) {
    json rules = json::array();
    for (int n = 0; n < 65; ++n) rules.push_back({{"network", "10." + std::to_string(n) + ".0.0/16"}, {"action", "block"}});
    rules.push_back({{"domian", "blocked.example"}, {"action", "block"}});
    const std::string path = file("many.json", json{{"rules", rules}}.dump()).string();

    const Answer answer = ctl(root, {"rules", "set", path});
    EXPECT_EQ(answer.status, 3);
    EXPECT_EQ(answer.body.value("result", ""), "saved");
    const json notApplied = answer.body.value("notApplied", json::array());
    ASSERT_EQ(notApplied.size(), 2u) << answer.body;
    EXPECT_EQ(notApplied[0]["position"], 65);
    EXPECT_EQ(notApplied[0]["reason"], "conditionalLimit");
    EXPECT_EQ(notApplied[0]["rule"], rules[64]);
    EXPECT_EQ(notApplied[1]["position"], 66);
    EXPECT_EQ(notApplied[1]["reason"], "noCondition");

    const auto [status, errors] = ctlErrors(root, {"rules", "set", path});
    EXPECT_EQ(status, 3);
    for (const std::string line :
         {"tovrin-ctl: rule 65 is saved but not applied: it is limited to ports or a network, and the filter applies "
          "the first 64 such rules only: {\"action\":\"block\",\"network\":\"10.64.0.0/16\"}\n",
          "tovrin-ctl: rule 66 is saved but not applied: it has no condition"}) {
        EXPECT_NE(errors.find(line), std::string::npos) << line << "\n" << errors;
    }
}

// What `rules get` and `profiles get` print, `rules set` and `profiles set` take back as it is.
TEST_F(ControlProcessTests, WhatGetPrintsSetTakesBack) {
    const std::string rules =
        file("rules.json", R"({"rules":[{"domain":"blocked.example","action":"block","created":787000000}],)"
                           R"("blockNewApps":true})")
            .string();
    const std::string profiles =
        file("profiles.json",
             R"({"profiles":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Home","rules":{"rules":[]}}],)"
             R"("activeID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})")
            .string();
    ASSERT_EQ(ctl(root, {"rules", "set", rules}).status, 0);
    ASSERT_EQ(ctl(root, {"profiles", "set", profiles}).status, 0);
    for (const std::string kind : {"rules", "profiles"}) {
        SCOPED_TRACE(kind);
        const fs::path printed = folder.path() / "files" / (kind + "-printed.json");
        const CommandResult got = runCommand(shellQuoted(client.string()) + " --folder " +
                                             shellQuoted((folder.path() / "run").string()) + " --service " + service +
                                             " " + kind + " get > " + shellQuoted(printed.string()));
        ASSERT_EQ(got.status, 0);
        const json before = ctl(root, {kind, "get"}).body;
        const Answer set = ctl(root, {kind, "set", printed.string()});
        EXPECT_EQ(set.status, 0) << set.body;
        const json after = ctl(root, {kind, "get"}).body;
        EXPECT_EQ(after[kind], before[kind]);
    }
}

// A second filter started on the running one's state folder, or on its control folder, refuses
// to start with status 2 and names the running one; the running one keeps its socket and answers.
TEST_F(ControlProcessTests, ASecondFilterOnTheSameStateOrControlFolderRefusesToStart) {
    const std::string state = (folder.path() / "state").string();
    const std::string run = (folder.path() / "run").string();
    const std::string running = "tovrin-filter: another tovrin-filter (process " + std::to_string(filter->pid()) + ") ";
    struct Case {
        std::string state, run, named;
    };
    for (const Case& c : std::vector<Case>{
             {state, (folder.path() / "other-run").string(), "uses the state folder " + state},
             {(folder.path() / "other-state").string(), run, "serves the control socket " + socketPath()}}) {
        SCOPED_TRACE(c.named);
        FilterProcess second(TOVRIN_FILTER_PATH,
                             {"--state", c.state, "--bundle", bundle.string(), "--trust-store",
                              (folder.path() / "trust").string(), "--control-folder", c.run, "-"});
        // A replay that would wait for more of its capture: only a refusal ends it.
        ASSERT_TRUE(second.write(emptyCapture));
        EXPECT_EQ(second.waitWithin(20s), 2) << second.errors();
        EXPECT_NE(second.errors().find(running + c.named), std::string::npos) << second.errors();
        EXPECT_EQ(ctl(root, {"status"}).status, 0);
    }
}

// User 65534 as an administrator: its group is the bundle's administrators' group.
class ControlProcessTestsWithTwoAdministrators : public ControlProcessTests {
  protected:
    ControlProcessTestsWithTwoAdministrators() { administratorsGroup = "nogroup"; }
};

// One administrator announces the largest requests and sends a part of each: it holds its own
// share of the budget (one of them), and another administrator's large list is stored meanwhile.
TEST_F(ControlProcessTestsWithTwoAdministrators,
       AnAdministratorsLargeRequestIsServedWhileAnotherHoldsItsShare) {
    needNobody();
    if (ctl(nobody, {"may-change"}).body["mayChange"] != true) GTEST_SKIP() << "user 65534 is not in nogroup";
    const auto holder = peer(root, {"hold-partial", "3"});
    EXPECT_EQ(report(*holder), (json{{"held", 1}, {"closed", 2}, {"reasons", json::array({4, 4})}}));

    std::string domains;
    for (int i = 0; domains.size() < (1u << 20); ++i) domains += "d" + std::to_string(i) + ".large.example\n";
    const std::string list = file("large-list.txt", domains).string();
    const Answer installed =
        ctl(nobody, {"lists", "install", "custom-large", "Large", "https://lists.example/l.txt", list});
    EXPECT_EQ(installed.status, 0);
    EXPECT_GT(installed.body["result"].get<int64_t>(), 40000) << installed.body;
    holder->closeInput();
    EXPECT_EQ(holder->wait(), 0);
}

// History of many hosts for user 65534, so that each of its traffic answers is large; and the
// sanitizers' allocator keeps no freed memory aside, so that resident memory shows what is held.
class ControlProcessTestsWithALongHistory : public ControlProcessTests {
  protected:
    ControlProcessTestsWithALongHistory() { extraHostsOfNobody = 2000; }
    void SetUp() override {
        const char* options = std::getenv("ASAN_OPTIONS");
        savedOptions_ = options ? std::optional<std::string>(options) : std::nullopt;
        ::setenv("ASAN_OPTIONS", (savedOptions_.value_or("") + ":quarantine_size_mb=0").c_str(), 1);
        ControlProcessTests::SetUp();
    }
    void TearDown() override {
        ControlProcessTests::TearDown();
        if (savedOptions_) {
            ::setenv("ASAN_OPTIONS", savedOptions_->c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }

  private:
    std::optional<std::string> savedOptions_;
};

// An ordinary user asks for 384 large traffic answers on six connections and reads them slowly:
// the filter holds no more than the user's bound (8 MiB of replies waiting, and the answers of 32
// requests), and every answer still comes once the user reads.
TEST_F(ControlProcessTestsWithALongHistory, ASlowReaderOfAnOrdinaryUserHoldsNoMoreThanItsShareOfReplies) {
    needNobody();
    const Answer sample = ctl(nobody, {"traffic", "records"});
    ASSERT_EQ(sample.status, 0);
    const uint64_t replyBytes = sample.body.dump().size();
    ASSERT_GT(replyBytes, 128u * 1024);
    const uint64_t before = peakResidentKiB(filter->pid());
    const auto reader = peer(nobody, {"slow-reader", "6", "64", "15"});
    EXPECT_EQ(report(*reader), (json{{"connections", 6}, {"phase", "slow"}}));
    const uint64_t after = peakResidentKiB(filter->pid());
    const uint64_t bound = (8u << 20) + 32 * replyBytes;
    std::cout << "answers of " << replyBytes << " bytes; filter peak RSS " << before << " KiB before, "
              << after << " KiB under the slow reader; its bound " << bound / 1024 << " KiB\n";
    // The margin covers the making of the answers under way and the sanitizers' own memory.
    EXPECT_LT((after - before) * 1024, bound + (32u << 20));
    reader->write("go\n");
    const std::string errors = reader->errorUntil("answered");
    const json answered = json::parse(errors.substr(errors.rfind('{')), nullptr, false);
    EXPECT_EQ(answered, (json{{"answered", 6 * 64}})) << errors;
    reader->closeInput();
    EXPECT_EQ(reader->wait(), 0);
}

}  // namespace
}  // namespace tovrin::test
