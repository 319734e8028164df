// The control listener of the filter: which bundle settings make one, the two facts each admitted
// connection's handler gets, and a real connection from this process over the socket it opens.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovrinFilter/ControlClient.h"
#include "TovrinFilter/FilterXPCListener.h"
#include "TovrinFilter/FilterXPCSession.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/FakeAccountServices.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"
#include "tests/filter/RuntimeFixture.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Method = TovrinFilterXPC::Method;

// The program path this process is registered as running in the serving test; the fake signing
// maps it to an identifier and a team.
const std::string appPath = "/usr/bin/tovrin-ctl";

// Each test gets fakes for code signing, process information and accounts, and timers on a manual
// scheduler over the fixture's clock, so no listener time-out fires unless a test advances it.
class FilterXPCListenerTests : public RuntimeFixture {
  protected:
    FakeCodeSigning signing;
    FakeProcessInfo processes;
    FakeAccountServices accounts;
    ManualScheduler timers{clock};

    // The work scheduler is a parameter so the serving test can pass a real one. The socket folder
    // is run inside the fixture's temporary folder. A null result means the bundle settings were
    // refused.
    std::unique_ptr<FilterXPCListener> make(const json& information, Scheduler& work) {
        return FilterXPCListener::make(
            BundleSettings(information),
            {*runtime, scheduler, work, timers, signing, processes, accounts, folder.path() / "run"});
    }
    std::unique_ptr<FilterXPCListener> make(const json& information) { return make(information, scheduler); }

    // Takes JSON values rather than strings so cases can put a wrong type under any of the three
    // keys the listener reads.
    static json bundleWith(const std::string& service, const json& app, const json& team) {
        return json{{"NetworkExtension", {{"NEMachServiceName", service}}},
                    {"TovrinAppBundleID", app},
                    {"TovrinTeamID", team}};
    }
};

TEST_F(FilterXPCListenerTests, MadeOnlyFromAServiceNameAnAppAndATeamThatMakeARequirement) {
    makeRuntime();
    sink.clear();
    const std::string service = "TOVRINDEV1.org.tovrin.filter.control";
    const json valid = bundleWith(service, "org.tovrin.app", "TOVRINDEV1");
    // Copies the valid bundle, so each case below differs from it in exactly one key.
    const auto without = [&](const std::string& key) {
        json bundle = valid;
        bundle.erase(key);
        return bundle;
    };
    // A JSON pointer reaches nested keys, so a case can replace NEMachServiceName inside
    // NetworkExtension while keeping the rest of the bundle.
    const auto with = [&](const json::json_pointer& at, const json& value) {
        json bundle = valid;
        bundle[at] = value;
        return bundle;
    };
    struct Case {
        std::string name;
        json bundle;
        bool made;
    };
    // The last case's 120 characters, plus ".sock" and the run folder's path, cannot fit in a Unix
    // socket address's path.
    const std::vector<Case> cases = {
        {"all four keys", valid, true},
        {"a team in lower case", bundleWith(service, "org.tovrin.app", "tovrindev1"), true},
        {"no NetworkExtension", without("NetworkExtension"), false},
        {"NetworkExtension as text", with(json::json_pointer("/NetworkExtension"), service), false},
        {"no service name", with(json::json_pointer("/NetworkExtension"), json::object()), false},
        {"a service name as a number", with(json::json_pointer("/NetworkExtension/NEMachServiceName"), 7),
         false},
        {"no app identifier", without("TovrinAppBundleID"), false},
        {"an app identifier as a number", with(json::json_pointer("/TovrinAppBundleID"), 1), false},
        {"no team", without("TovrinTeamID"), false},
        {"a team as a list", with(json::json_pointer("/TovrinTeamID"), json::array({"TOVRINDEV1"})), false},
        {"an empty team", bundleWith(service, "org.tovrin.app", ""), false},
        {"a team with a dash", bundleWith(service, "org.tovrin.app", "TOVRIN-1"), false},
        {"an app identifier with an underscore", bundleWith(service, "org.tovrin_app", "TOVRINDEV1"), false},
        {"an app identifier with a quote", bundleWith(service, "org.\"tovrin", "TOVRINDEV1"), false},
        {"an empty app identifier", bundleWith(service, "", "TOVRINDEV1"), false},
        {"an empty service name", bundleWith("", "org.tovrin.app", "TOVRINDEV1"), false},
        {"a service name with a slash", bundleWith("../etc/x", "org.tovrin.app", "TOVRINDEV1"), false},
        {"a service name too long for a socket",
         bundleWith(std::string(120, 'a'), "org.tovrin.app", "TOVRINDEV1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listener = make(c.bundle);
        EXPECT_EQ(listener != nullptr, c.made);
    }
    // A refused bundle writes no log line. The sink was cleared after makeRuntime, so every entry
    // would come from these cases.
    EXPECT_TRUE(sink.entries().empty());

    const auto listener = make(valid);
    ASSERT_TRUE(listener);
    // The socket is named after the service: run/TOVRINDEV1.org.tovrin.filter.control.sock.
    EXPECT_EQ(listener->socketPath(), folder.path() / "run" / (service + ".sock"));
    // The app identifier and the team each appear inside double quotes in the requirement text.
    EXPECT_EQ(listener->requirement(),
              "anchor apple generic and identifier \"org.tovrin.app\" and certificate leaf[subject.OU] = "
              "\"TOVRINDEV1\"");
    // Making a listener opens nothing; serving begins only with resume.
    EXPECT_FALSE(listener->isServing());

    // A requirement the code-signing services cannot compile leaves the filter without a listener.
    signing.uncompilableRequirements.insert(listener->requirement());
    EXPECT_FALSE(make(valid));
}

TEST_F(FilterXPCListenerTests, EachConnectionGetsItsUsersRightAndViewer) {
    makeRuntime();
    const auto listener = make(bundleWith("svc", "org.tovrin.app", "TOVRINDEV1"));
    ASSERT_TRUE(listener);
    // Uid 1000 is an administrator and 1001 a listed non-administrator; uids 1002 and 65534 are
    // unknown to the fake accounts.
    accounts.administratorsGroupMembers = {{1000, true}, {1001, false}};
    struct Case {
        uint32_t uid;
        bool mayChange;
        int lookups;
        size_t errorLines;
    };
    // Root may change without any lookup. Every other uid costs exactly one lookup, and a uid the
    // accounts cannot resolve also logs one error line naming it.
    for (const Case& c : std::vector<Case>{{0, true, 0, 0},
                                           {1000, true, 1, 0},
                                           {1001, false, 1, 0},
                                           {1002, false, 1, 1},
                                           {65534, false, 1, 1}}) {
        SCOPED_TRACE(c.uid);
        // Reset per case, so the lookup and error counts cover only this open.
        accounts.lookups = 0;
        sink.clear();
        const auto session = listener->open(ControlPeer{c.uid, 42, -1});
        // open returns the session interface; the cast reaches the handler, and a session of
        // another type fails the case.
        const auto* handler = dynamic_cast<FilterXPCSession*>(session.get());
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->handler().mayChange(), c.mayChange);
        EXPECT_EQ(handler->handler().viewer(), c.uid);
        // A user who may change nothing sends only short requests.
        EXPECT_EQ(session->largestRequest(),
                  c.mayChange ? ControlWire::maximumBodySize : FilterXPCSession::largestRequestWithoutChanges);
        EXPECT_EQ(accounts.lookups, c.lookups);
        const auto errors = errorLines();
        ASSERT_EQ(errors.size(), c.errorLines);
        if (!errors.empty()) {
            EXPECT_NE(errors[0].find(std::to_string(c.uid)), std::string::npos) << errors[0];
        }

        // The session delivers requests to that handler.
        std::optional<std::vector<ControlValue>> replied;
        // Request id 1, method mayChange, no arguments. The reply is checked right after handle
        // returns, so this request must be answered before handle returns.
        session->handle(ControlRequest{1, static_cast<uint8_t>(Method::mayChange), {}},
                        ControlReplier([&](auto values) { replied = std::move(values); }));
        ASSERT_TRUE(replied && replied->size() == 1);
        EXPECT_EQ(std::get<bool>((*replied)[0]), c.mayChange);
    }
}

// Every request that reads, or ends a pause, carries only numbers and fits the short cap.
TEST_F(FilterXPCListenerTests, EveryRequestWithoutTextOrDataFitsTheShortCap) {
    // Method numbers run from 1 through methodCount inclusive.
    for (uint8_t method = 1; method <= TovrinFilterXPC::methodCount; ++method) {
        const auto* shape = TovrinFilterXPC::shape(method);
        std::vector<ControlValue> arguments;
        bool numbersOnly = true;
        // Builds a zero of each numeric or boolean kind. Any other kind marks the method as
        // carrying text or data, and it is skipped.
        for (const ControlValueKind kind : shape->arguments) {
            switch (kind) {
                case ControlValueKind::unsigned64: arguments.emplace_back(uint64_t{0}); break;
                case ControlValueKind::signed64: arguments.emplace_back(int64_t{0}); break;
                case ControlValueKind::number: arguments.emplace_back(0.0); break;
                case ControlValueKind::boolean: arguments.emplace_back(false); break;
                default: numbersOnly = false;
            }
        }
        if (!numbersOnly) continue;
        SCOPED_TRACE(shape->selector);
        // Uses the largest request id, so no smaller id could encode longer. The body size is the
        // encoded length minus the header.
        EXPECT_LE(ControlWire::encode(ControlRequest{~uint64_t{0}, method, arguments}).size() - ControlWire::headerSize,
                  FilterXPCSession::largestRequestWithoutChanges);
    }
}

// This test process as the client: admitted while its program is signed as the app, refused
// without a reply once it is not.
TEST_F(FilterXPCListenerTests, ServesAdmittedClientsOnItsSocket) {
    FilterRuntime& runtime = makeRuntime();
    // A real scheduler rather than the manual one, so connection work runs while this thread waits
    // inside the client's call.
    LinuxScheduler work(1);
    const auto listener = make(bundleWith("svc", "org.tovrin.app", "TOVRINDEV1"), work);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->resume());
    EXPECT_TRUE(listener->isServing());
    struct stat status {};
    ASSERT_EQ(::stat(listener->socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The socket file lets any local user connect; admission rests on the code-signing checks
    // below.
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    const auto pid = static_cast<uint32_t>(::getpid());
    // The listener finds this process by pid, and its audit token says it runs appPath as this
    // user.
    processes.processes[pid].auditToken = signing.run(pid, 1, appPath, ::geteuid());
    // These two values meet the listener's requirement, so the first client is admitted.
    signing.code[appPath].identifier = "org.tovrin.app";
    signing.code[appPath].teamIdentifier = "TOVRINDEV1";
    {
        // The scope closes the admitted client before the team changes.
        ControlClient client(listener->socketPath());
        const auto reply = client.call(Method::status, {});
        ASSERT_TRUE(reply && reply->values);
        // A status reply carries two values: the current traffic revision, then the current state
        // revision.
        EXPECT_EQ(*reply->values,
                  (std::vector<ControlValue>{ControlValue(runtime.trafficRevision().current()),
                                             ControlValue(runtime.stateRevision().current())}));
    }
    // With another team the requirement fails, so the call gets no reply and returns empty.
    signing.code[appPath].teamIdentifier = "OTHERTEAM1";
    ControlClient refused(listener->socketPath());
    EXPECT_FALSE(refused.call(Method::status, {}));
}

}  // namespace
}  // namespace tovrin
