// tovrin-ctl as administrators and tests use it: the real program, started as its own process,
// against a control socket served by this process, whose sessions record what each request
// became on the filter's side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinFilter/ControlCommand.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/RecordingFilterXPC.h"

// The spawned program is given this process's environment as it is.
extern char** environ;

namespace tovrin {
namespace {

using test::RecordingFilterXPC;

// Serves every connection with a recording handler that lets the test's own user change settings.
class RecordingService final : public ControlService {
  public:
    // A peer whose uid equals administrator gets a handler built with true. Any other uid gets one
    // built with false, and that handler answers mayChange with false and refuses changes.
    explicit RecordingService(uint32_t administrator) : administrator_(administrator) {}

    // Forwards each decoded request through TovrinFilterXPC::deliver, so the recorded calls are
    // the ones the filter's own dispatch produced.
    struct Session final : public ControlSession {
        explicit Session(std::shared_ptr<RecordingFilterXPC> handler) : handler(std::move(handler)) {}
        void handle(ControlRequest request, ControlReplier reply) override {
            TovrinFilterXPC::deliver(*handler, std::move(request), std::move(reply));
        }
        // Shared with the matching sessions_ entry, so the test can still read the calls after the
        // connection has closed.
        std::shared_ptr<RecordingFilterXPC> handler;
    };

    // Called once for each connection the checker admits. When the checker refuses, nothing is
    // recorded, which is why the refused-client test expects no sessions.
    std::unique_ptr<ControlSession> open(const ControlPeer& peer) override {
        auto handler = std::make_shared<RecordingFilterXPC>(peer.uid == administrator_);
        // The lock guards sessions_ against a sessions() call made from the test thread.
        std::lock_guard lock(mutex_);
        sessions_.push_back({peer, handler});
        return std::make_unique<Session>(handler);
    }

    // peer is the identity the listener reported for the client. The ordinary-user test reads its
    // uid.
    struct Opened {
        ControlPeer peer;
        std::shared_ptr<RecordingFilterXPC> handler;
    };
    // Returns a copy taken under the lock, so callers can iterate without holding it. The handlers
    // are shared, so their recorded calls are still visible through the copy.
    std::vector<Opened> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

  private:
    const uint32_t administrator_;
    // mutable so that the const sessions() can lock it.
    mutable std::mutex mutex_;
    std::vector<Opened> sessions_;
};

// status is the exit code, or -1 when the program could not be spawned or did not exit normally,
// for example when killed by a signal. output and errors hold stdout and stderr.
struct ProgramRun {
    int status = -1;
    std::string output;
    std::string errors;
};

class ControlCommandLineTests : public ::testing::Test {
  protected:
    // The folder holds the socket, so a client run as uid 65534 through setpriv needs search
    // permission on it. The socket path comes from the service name and the folder. ASSERT_NE ends
    // the test if the listener did not open.
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0755);  // reachable by the program run as another user
        listener = ControlSocketListener::open(*ControlSocketListener::socketPath(service, folder.path()),
                                               {checker, recording, work, timers, logger});
        ASSERT_NE(listener, nullptr);
    }

    // Runs the program with the socket options first, optionally through `prefix` (setpriv).
    ProgramRun run(std::vector<std::string> words, std::vector<std::string> prefix = {}) {
        // Any prefix comes first so that setpriv runs the program path with its arguments. For
        // example, run({"status"}) gives [TOVRIN_CTL_PATH, "--service", service, "--folder",
        // folder, "status"].
        std::vector<std::string> arguments = std::move(prefix);
        arguments.insert(arguments.end(), {TOVRIN_CTL_PATH, "--service", service, "--folder", folder.path()});
        arguments.insert(arguments.end(), words.begin(), words.end());
        std::vector<char*> argv;
        // argv points into the strings' own buffers, so arguments must outlive the spawn. data()
        // is non-const since C++17.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        // Both files are reused by every run and truncated when opened, so they hold only this
        // run's output.
        const auto out = folder.path() / "out";
        const auto err = folder.path() / "err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opening onto descriptors 1 and 2 in the child sends its stdout and stderr to the files.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ProgramRun result;
        pid_t pid = -1;
        // Both TOVRIN_CTL_PATH and /usr/bin/setpriv are passed as paths, so argv[0] is run as
        // given.
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // Only a normal exit yields a code. A death by signal is kept as -1.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Read only after waitpid has returned, so the child has finished writing.
        result.output = contents(out);
        result.errors = contents(err);
        return result;
    }

    // Reads the whole file as raw bytes. A missing file reads as an empty string.
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Creates or overwrites the file in the temporary folder and returns its path, ready to pass
    // as a command's FILE argument.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Together with the folder, this name decides the socket path used by both the listener and
    // the program.
    const std::string service = "org.tovrin.test.control";
    TemporaryFolder folder;
    LinuxScheduler work{2};
    ManualClock clock;
    // Timers fire only when clock is advanced, and no test here advances it.
    ManualScheduler timers{clock};
    FakeControlPeerChecker checker;
    // Constructed with the test's effective uid as administrator, so a program run directly may
    // change settings while one run as uid 65534 may not, unless the tests themselves run as uid
    // 65534.
    RecordingService recording{::geteuid()};
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    // The last test resets this to show how the program behaves with no listener.
    std::unique_ptr<ControlSocketListener> listener;
};

// std::in_place_type picks the variant alternative explicitly. dataValue(std::nullopt) is data
// that is absent, which is not the same as empty bytes.
ControlValue dataValue(std::optional<std::string> bytes) { return ControlValue(std::in_place_type<ControlData>, bytes); }
ControlValue text(std::string value) { return ControlValue(std::in_place_type<std::string>, std::move(value)); }

// Each case runs the program once and checks four things: exit status 0, stdout equal as JSON to
// printed, exactly one new session, and the selector and arguments of that session's first call.
TEST_F(ControlCommandLineTests, EachCommandSendsItsMethodAndPrintsTheReplyAsJSON) {
    const std::string rules = R"({"rules":[{"action":"block","domain":"example.com"}]})";
    const std::string list = "0.0.0.0 ads.example.com\ntracker.example.net\n";
    const std::string profiles =
        R"({"profiles":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Home","rules":{"rules":[]}}],)"
        R"("activeID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})";
    const auto rulesFile = write("rules.json", rules);
    const auto listFile = write("list.txt", list);
    const auto profilesFile = write("profiles.json", profiles);

    struct Case {
        std::vector<std::string> words;
        std::string selector;
        std::vector<ControlValue> arguments;
        std::string printed;
    };
    // printed is the reply the recording handler gives. Words become typed arguments: "traffic
    // changes 0 5 9 -3600" sends 0.0, uint64 5, uint64 9 and int64 -3600. "traffic timeline" with
    // no time sends 0.0. "rules set" sends the re-encoded rule set and revision 41, not the file's
    // bytes.
    const std::vector<Case> cases{
        {{"status"}, "statusWithReply:", {}, R"({"trafficRevision":11,"stateRevision":22})"},
        {{"traffic", "records", "1700000000.25"}, "trafficRecordsSince:reply:", {ControlValue(1700000000.25)},
         R"({"records":[{"host":"example.com"}]})"},
        {{"traffic", "changes", "0", "5", "9", "-3600"},
         "trafficChangesSince:epoch:sequence:fromHour:reply:",
         {ControlValue(0.0), ControlValue(uint64_t{5}), ControlValue(uint64_t{9}), ControlValue(int64_t{-3600})},
         R"({"changes":{"epoch":5}})"},
        {{"traffic", "timeline"}, "trafficTimelineSince:reply:", {ControlValue(0.0)}, R"({"timeline":[]})"},
        {{"retention", "get"}, "retentionDaysWithReply:", {}, R"({"retentionDays":30})"},
        {{"retention", "set", "0"}, "setRetentionDays:reply:", {ControlValue(int64_t{0})}, "{}"},
        {{"rules", "get"}, "rulesWithReply:", {}, R"({"rules":{"rules":[]},"revision":41})"},
        {{"rules", "set", rulesFile.string(), "41"},
         "setRules:ifRevision:replyNamingUnapplied:",
         {dataValue(RuleSet::fromDecoding(rules).encoded()), ControlValue(uint64_t{41})},
         R"({"result":"saved","revision":42,"notApplied":[]})"},
        {{"traffic", "list-blocks", "7"}, "listBlocksAfter:reply:", {ControlValue(int64_t{7})},
         R"({"listBlocks":[]})"},
        {{"traffic", "insights"}, "insightsWithReply:", {}, R"({"insights":[]})"},
        {{"traffic", "reset"}, "resetTrafficWithReply:", {}, "{}"},
        {{"lists", "install", "custom-1", "Mine", "https://example.com/list.txt", listFile.string()},
         "installBlocklistWithId:name:url:domains:reply:",
         {text("custom-1"), text("Mine"), text("https://example.com/list.txt"), dataValue(list)},
         R"({"result":3})"},
        {{"lists", "remove", "custom-1"}, "removeBlocklistWithId:reply:", {text("custom-1")}, "{}"},
        {{"lists", "get"}, "installedBlocklistsWithReply:", {}, R"({"lists":[]})"},
        {{"policy"}, "organizationPolicyWithReply:", {}, R"({"policy":null})"},
        {{"may-change"}, "mayChangeWithReply:", {}, R"({"mayChange":true})"},
        // Bytes that are not JSON come out as text, ill-formed UTF-8 replaced.
        {{"profiles", "get"}, "profilesWithReply:", {}, "{\"profiles\":\"not JSON \xEF\xBF\xBD\"}"},
        {{"profiles", "set", profilesFile.string()}, "setProfiles:reply:", {dataValue(profiles)}, R"({"saved":true})"},
        {{"pause", "-1"}, "pauseFilteringWithSeconds:reply:", {ControlValue(-1.0)}, "{}"},
        {{"paused-until"}, "pausedUntilReply:", {}, R"({"pausedUntil":1700000000.5})"},
    };
    // Sessions accumulate across the loop, so after case i there must be i + 1.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.selector);
        const ProgramRun result = run(c.words);
        EXPECT_EQ(result.status, 0) << result.errors;
        // With allow_exceptions false, output that is not JSON parses to a discarded value and
        // fails the comparison instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(result.output, nullptr, false), nlohmann::json::parse(c.printed));
        const auto sessions = recording.sessions();
        ASSERT_EQ(sessions.size(), i + 1);  // one connection per run
        // The last session is the connection this run opened.
        const auto calls = sessions.back().handler->calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].selector, c.selector);
        EXPECT_EQ(calls[0].arguments, c.arguments);
        // A change whose reply cannot say it was refused is followed by questions that change
        // nothing: whether this user may change settings, and the organization's policy.
        for (size_t later = 1; later < calls.size(); ++later) {
            // Every call after the first may only be a question that changes nothing.
            EXPECT_TRUE(calls[later].selector == "mayChangeWithReply:" ||
                        calls[later].selector == "organizationPolicyWithReply:")
                << calls[later].selector;
        }
    }
}

// `rules set FILE` takes what the state folder's rules.json holds, the rule set in its envelope,
// and a bare rule set; the filter is sent the rule set it read. A file that does not read never
// reaches the filter: the program names it, gives the reader's reason and exits with status 2.
TEST_F(ControlCommandLineTests, RulesSetTakesTheStoredRulesFileAndRefusesOneThatDoesNotRead) {
    // The stored file is decoded through StoredRules, which reads the envelope, to give the rule
    // set the filter should receive.
    const std::string stored = contents(std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "rules/rules.json");
    const RuleSet storedRules = StoredRules::decode(stored);
    const std::string bare = R"({"rules":[{"domain":"example.com","action":"block"}],"blockNewApps":true})";
    // What `rules get` prints: its revision is not sent.
    const std::string printed = R"({"rules":)" + bare + R"(,"revision":41})";
    // Each tuple holds a file name, its bytes and the rule set expected to be sent. The printed
    // form carries revision 41, yet the revision argument checked below is 0.
    for (const auto& [name, bytes, sent] : std::vector<std::tuple<std::string, std::string, RuleSet>>{
             {"rules.json", stored, storedRules},
             {"bare.json", bare, RuleSet::fromDecoding(bare)},
             {"printed.json", printed, RuleSet::fromDecoding(bare)},
         }) {
        SCOPED_TRACE(name);
        // Counted before the run so that exactly one new connection can be required.
        const size_t before = recording.sessions().size();
        const ProgramRun result = run({"rules", "set", write(name, bytes).string()});
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(nlohmann::json::parse(result.output, nullptr, false)["result"], "saved");
        const auto sessions = recording.sessions();
        ASSERT_EQ(sessions.size(), before + 1);
        const auto calls = sessions.back().handler->calls();
        // A rules set whose reply says it was saved is followed by no further questions.
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].arguments.size(), 2u);
        // std::get throws if the first argument is not data, which fails the test.
        const auto& data = std::get<ControlData>(calls[0].arguments[0]);
        ASSERT_TRUE(data.has_value());
        // Decoded rule sets are compared, not bytes, so the encoding's formatting and key order do
        // not matter.
        EXPECT_EQ(RuleSet::fromDecoding(*data), sent);
        // With no revision word the program sends 0, unlike the "41" in the first test.
        EXPECT_EQ(calls[0].arguments[1], ControlValue(uint64_t{0}));
    }

    // No refused file may open a connection. The check follows the loop.
    const size_t connections = recording.sessions().size();
    // Each reason is expected right after the file's path and a space. Reasons that end in ": "
    // check only that prefix, not the reader's message.
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"version":1,"rules":{"rules":[{"action":"block","ports":"443"}]}})",
         "is not a rules file: Expected to decode PortRange but found a string instead."},
        {R"({"version":1,"rules":{"rules":[{"action":"block","app":{"apple":{}}}]}})",
         "is not a rules file: "},
        {R"({"version":1,"rules":{"rules":[{"action":"block","created":1e15}]}})",
         "is not a rules file: a date outside the years 0001 to 9999"},
        {R"({"version":2,"rules":{"rules":[]}})", "was written by a newer Tovrin (format 2)"},
        {"not json", "is not a rules file: "},
    };
    for (const auto& [bytes, reason] : refused) {
        SCOPED_TRACE(bytes);
        const auto file = write("refused.json", bytes);
        const ProgramRun result = run({"rules", "set", file.string()});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        // Matching the path shows the message names the file that failed to read.
        EXPECT_NE(result.errors.find(file.string() + " " + reason), std::string::npos) << result.errors;
    }
    EXPECT_EQ(recording.sessions().size(), connections);
}

// `profiles set FILE` takes the profiles document and what `profiles get` printed (the document
// under "profiles"). A document the filter would refuse, and a list install it would refuse for
// what it holds, are refused here with the reason and status 2, never sent.
TEST_F(ControlCommandLineTests, ProfilesAndListsAreCheckedBeforeTheyAreSent) {
    const std::string profiles =
        R"({"profiles":[{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Home","rules":{"rules":[]}}],)"
        R"("activeID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})";
    // The file holds the document nested under "profiles", as `profiles get` prints it, with a
    // space after the key.
    const ProgramRun printed = run({"profiles", "set", write("printed.json", R"({"profiles": )" + profiles + "}").string()});
    EXPECT_EQ(printed.status, 0) << printed.errors;
    const auto calls = recording.sessions().back().handler->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The bytes sent equal the inner document as nlohmann::json dumps it: compact, with that
    // library's key order. The nesting and the file's whitespace are not passed on.
    EXPECT_EQ(calls[0].arguments, std::vector<ControlValue>{dataValue(nlohmann::json::parse(profiles).dump())});

    const size_t connections = recording.sessions().size();
    const auto list = write("list.txt", "example.com\n").string();
    // The refused commands are two profiles files lacking an activeID or a profile list, an id
    // that is neither a catalogue id nor custom-prefixed, a list holding only a comment, and a
    // name of 1025 bytes, one over the limit.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"profiles", "set", write("no-active.json", R"({"profiles":[]})").string()},
         "no-active.json is not a profiles document: "},
        {{"profiles", "set", write("one-profile.json", R"({"profiles":{"name":"Home"}})").string()},
         "one-profile.json is not a profiles document: "},
        {{"lists", "install", "mine", "Mine", "", list}, "ID \"mine\" is neither a catalogue id nor \"custom-\""},
        {{"lists", "install", "custom-1", "Mine", "", write("empty.txt", "# nothing\n").string()},
         "empty.txt holds no name the filter reads"},
        {{"lists", "install", "custom-1", std::string(1025, 'n'), "", list}, "NAME is longer than the 1024 bytes"},
    };
    for (const auto& [words, reason] : refused) {
        SCOPED_TRACE(reason);
        const ProgramRun result = run(words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find(reason), std::string::npos) << result.errors;
    }
    // None of the refusals above opened a connection.
    EXPECT_EQ(recording.sessions().size(), connections);
}

TEST_F(ControlCommandLineTests, AnOrdinaryUserIsServedAsItself) {
    // Only root can switch to another uid with setpriv.
    if (::geteuid() != 0) GTEST_SKIP() << "running the client as another user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // Runs the client as uid and gid 65534 with no supplementary groups, so its peer uid differs
    // from the administrator uid, which is 0 here.
    const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const ProgramRun mayChange = run({"may-change"}, nobody);
    EXPECT_EQ(mayChange.status, 0) << mayChange.errors;
    EXPECT_EQ(nlohmann::json::parse(mayChange.output, nullptr, false), nlohmann::json::parse(R"({"mayChange":false})"));
    const ProgramRun install = run({"lists", "install", "custom-1", "Mine", "", write("list.txt", "example.com\n").string()}, nobody);
    // The handler refuses the install with result -1. The program still prints that reply on
    // stdout.
    EXPECT_EQ(nlohmann::json::parse(install.output, nullptr, false), nlohmann::json::parse(R"({"result":-1})"));
    // The refusal ends the program with status 1 and says why.
    EXPECT_EQ(install.status, 1);
    EXPECT_NE(install.errors.find("tovrin-ctl: the filter refused the change: this user may not change the filter's "
                                  "settings"),
              std::string::npos)
        << install.errors;
    // One connection per run, and each is served as uid 65534: the listener reports the client's
    // own uid, not that of the process serving it.
    ASSERT_EQ(recording.sessions().size(), 2u);
    for (const auto& opened : recording.sessions()) EXPECT_EQ(opened.peer.uid, 65534u);
}

TEST_F(ControlCommandLineTests, AClientTheCheckRefusesLearnsNothingAndReachesNoHandler) {
    // With the check refusing, the listener never calls RecordingService::open.
    checker.setAdmits(false);
    const ProgramRun result = run({"status"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    // It says why, and what signs an installed client.
    for (const char* said : {"refused this client", "verify as signed", "trust-store record",
                             "/etc/tovrin/signatures.d/tovrin-ctl.json", "SHA-256"}) {
        EXPECT_NE(result.errors.find(said), std::string::npos) << said << "\n" << result.errors;
    }
    EXPECT_TRUE(recording.sessions().empty());
    // The single connection was checked exactly once.
    ASSERT_EQ(checker.checked().size(), 1u);
}

TEST_F(ControlCommandLineTests, CommandsThatDoNotReadNeverReachTheFilter) {
    // Each of these is rejected while reading the words or the file, with status 2: an unknown
    // command, a missing subcommand or argument, a non-integer day count, a negative epoch, an
    // unreadable file and an extra word.
    const std::vector<std::vector<std::string>> unreadable{
        {"statuses"},
        {"rules"},
        {"pause"},
        {"pause", "soon"},
        {"retention", "set", "1.5"},
        {"traffic", "changes", "0", "-1"},  // an epoch is unsigned
        {"rules", "set", "/nonexistent/rules.json"},
        {"lists", "remove", "a", "b"},
    };
    for (const auto& words : unreadable) {
        SCOPED_TRACE(words.front());
        const ProgramRun result = run(words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "");
    }
    // No peer check happened, so no connection was made.
    EXPECT_TRUE(checker.checked().empty());

    // Without a listener at the socket, the program says so.
    listener.reset();
    const ProgramRun away = run({"status"});
    EXPECT_EQ(away.status, 1);
    EXPECT_NE(away.errors.find("cannot reach the filter"), std::string::npos) << away.errors;
}

}  // namespace
}  // namespace tovrin
