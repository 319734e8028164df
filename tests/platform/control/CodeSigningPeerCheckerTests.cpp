/*
 * Tests CodeSigningPeerChecker::admits with fake code signing and fake process info. The baseline
 * is a peer whose process id runs the companion app, signed with the identifier and team the
 * compiled requirement names. Each case's spoil changes one fact of that world, and only the
 * unspoiled baseline is admitted. The world is rebuilt for every case, so no spoil carries over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TovrinPlatform/control/CodeSigningPeerChecker.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"

namespace tovrin {
namespace {

constexpr uint32_t user = 1000;
constexpr int32_t pid = 4321;
constexpr uint32_t version = 77;
// The app's path is the key under which both signing.code and signing.run find its code.
const std::string app = "/usr/bin/tovrin-ctl";

FakeCodeSigning::Code signedAs(std::string identifier, std::optional<std::string> team,
                               bool platform = false) {
    FakeCodeSigning::Code code;
    code.identifier = std::move(identifier);
    code.teamIdentifier = std::move(team);
    code.platform = platform;
    return code;
}

// A peer whose process runs the companion app, signed as the requirement asks; each case spoils
// one fact of that world.
TEST(CodeSigningPeerCheckerTests, AdmitsOnlyAPeerRunningCodeThatSatisfiesTheRequirement) {
    struct Case {
        std::string name;
        std::function<void(FakeCodeSigning&, FakeProcessInfo&, ControlPeer&)> spoil;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"the app itself", [](auto&, auto&, auto&) {}, true},
        {"a process that is gone", [](auto&, FakeProcessInfo& p, auto&) { p.processes.clear(); }, false},
        {"process facts unreadable", [](auto&, FakeProcessInfo& p, auto&) { p.failing = true; }, false},
        {"a process id of zero", [](auto&, auto&, ControlPeer& peer) { peer.pid = 0; }, false},
        {"a process now running as another user",
         [](auto&, FakeProcessInfo& p, auto&) {
             // The token is rebuilt with user 0 and the same pid and version, so the process's
             // user no longer matches the peer's.
             p.processes[pid].auditToken = AuditToken::make(0, pid, version);
         },
         false},
        {"a connection from another user", [](auto&, auto&, ControlPeer& peer) { peer.uid = 0; }, false},
        {"a process id now used by another process",
         [](FakeCodeSigning& s, auto&, auto&) { s.processes[pid].pidVersion = version + 1; }, false},
        {"no running code", [](FakeCodeSigning& s, auto&, auto&) { s.failGuestCode = true; }, false},
        {"an unsigned program", [](FakeCodeSigning& s, auto&, auto&) { s.code[app].identifier.reset(); },
         false},
        {"another program of the team",
         [](FakeCodeSigning& s, auto&, auto&) { s.code[app].identifier = "org.tovrin.other"; }, false},
        {"the app signed by another team",
         [](FakeCodeSigning& s, auto&, auto&) { s.code[app].teamIdentifier = "OTHERTEAM1"; }, false},
        {"platform code",
         [](FakeCodeSigning& s, auto&, auto&) {
             // Platform code with no team, which the requirement's team clause does not accept.
             s.code[app] = signedAs("org.tovrin.app", std::nullopt, true);
         },
         false},
        {"running bytes that do not match the signature",
         [](FakeCodeSigning& s, auto&, auto&) { s.code[app].intact = false; }, false},
    };
    // The identifier and leaf OU named here are the same ones signedAs gives the baseline app.
    const auto requirement = CodeRequirement::compile(
        "anchor apple generic and identifier \"org.tovrin.app\" and certificate leaf[subject.OU] = "
        "\"TOVRINDEV1\"");
    ASSERT_TRUE(requirement);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCodeSigning signing;
        FakeProcessInfo processes;
        signing.code[app] = signedAs("org.tovrin.app", "TOVRINDEV1");
        // The token from signing.run is stored in process info, so both fakes agree on pid,
        // version and user.
        processes.processes[pid].auditToken = signing.run(pid, version, app, user);
        ControlPeer peer{user, pid, 9};
        // The spoil runs before the checker is built, so the checker sees only the spoiled world.
        c.spoil(signing, processes, peer);
        CodeSigningPeerChecker checker(signing, processes, *requirement);
        EXPECT_EQ(checker.admits(peer), c.admitted);
    }
}

}  // namespace
}  // namespace tovrin
