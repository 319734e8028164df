/*
 * Tests how ProcessIdentityLookup names a running process from its audit token. A fake
 * code-signing service holds signatures keyed by path, and a fake process table supplies
 * executable paths. Each case starts a fresh fake process at a path and compares the signed
 * identity returned. The cases check which signer is chosen, where the identifier and version come
 * from, and when nested code of the same team takes its enclosing app bundle's identity. They also
 * check which calls reach the signing service, which failures give no identity, and the team id
 * and requirement-text rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"

namespace tovrin {
namespace {

using Code = FakeCodeSigning::Code;
using Result = ProcessIdentityLookup::SignedIdentity;
using Signer = AppIdentity::Signer;

// Prefix of every nested path below; the enclosing-app cases find this bundle by its ".app/"
// component.
const std::string editorApp = "/Applications/Editor.app";

// An information property list holding only the short version string, the one key the expected
// results take a version from.
nlohmann::json version(const char* text) {
    return {{"CFBundleShortVersionString", text}};
}

// Code signed by a team; leaving `info` empty gives a signature with no property list, which the
// cases expect to yield no version.
Code teamCode(std::string team, std::string identifier, std::optional<nlohmann::json> info = std::nullopt) {
    Code code;
    code.identifier = std::move(identifier);
    code.teamIdentifier = std::move(team);
    code.informationPropertyList = std::move(info);
    return code;
}

// The machine every case runs on: apps, nested code and loose tools with their signatures.
class ProcessIdentityLookupTests : public testing::Test {
  protected:
    // Each map key is the path a fake process runs; fields not set keep Code's defaults, and
    // entries nested under editorApp let the lookup consult that bundle's own signature.
    ProcessIdentityLookupTests() {
        auto& code = signing.code;
        code[editorApp] = teamCode("EDITORTEAM", "com.example.editor", version("5.2"));
        code[editorApp + "/Contents/MacOS/Editor"] = teamCode("EDITORTEAM", "com.example.editor.main", version("5.2.1"));
        code[editorApp + "/Contents/Frameworks/Engine.framework/Versions/A/Helpers/worker"] =
            teamCode("EDITORTEAM", "com.example.worker", version("1.0"));
        code[editorApp + "/Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent"] =
            teamCode("EDITORTEAM", "com.example.agent", version("0.1"));
        code[editorApp + "/Contents/Library/LoginItems/Agent.app"] = teamCode("EDITORTEAM", "com.example.agent", version("0.1"));
        code[editorApp + "/Contents/PlugIns/Other.appex/Contents/MacOS/Other"] =
            teamCode("OTHERTEAM1", "com.other.plugin", version("3"));
        // Copied by value into two entries, so changing curl's identifier below leaves the XPC
        // tool's entry as it is.
        Code platformTool;
        platformTool.identifier = "com.apple.tool";
        platformTool.platform = true;
        platformTool.informationPropertyList = version("14.0");
        code[editorApp + "/Contents/XPCServices/tool"] = platformTool;
        code["/usr/bin/curl"] = platformTool;
        code["/usr/bin/curl"].identifier = "curl";
        // Team-id boundary cases: lower case and 17 characters fail the rule, 16 upper-case
        // characters pass it.
        code["/opt/lower/tool"] = teamCode("abcde12345", "com.example.lower");
        code["/opt/seventeen/tool"] = teamCode("ABCDEFGHIJKLMNOPQ", "com.example.seventeen");
        code["/opt/sixteen/tool"] = teamCode("ABCDEFGHIJKLMNOP", "com.example.sixteen");
        Code adHoc;
        adHoc.identifier = "adhoc-tool";
        adHoc.informationPropertyList = version("0.9");
        code["/opt/adhoc/tool"] = adHoc;
        // A default Code is what the cases treat as unsigned: unverified, named by its path, no
        // version.
        code["/opt/bare/tool"] = Code{};
        Code pathless;
        // With no main executable stated, an unverified process falls back to its signing
        // identifier; this one has none, so the expected result is nothing.
        pathless.statesMainExecutable = false;
        code["/opt/pathless/tool"] = pathless;
        Code pathlessAdHoc = adHoc;
        pathlessAdHoc.statesMainExecutable = false;
        code["/opt/pathless/adhoc"] = pathlessAdHoc;
        // Fails validation, so it is unverified even though it carries a team id.
        code["/opt/tampered/tool"] = teamCode("TAMPERTEAM", "com.example.tampered", version("2"));
        code["/opt/tampered/tool"].intact = false;
        // A version that is a number, not a string, yields no version while the team identity
        // stands.
        code["/opt/numeric/tool"] = teamCode("NUMBERTEAM", "com.example.numeric", nlohmann::json{{"CFBundleShortVersionString", 2}});
        code["/opt/listless/tool"] = teamCode("NUMBERTEAM", "com.example.listless", nlohmann::json::array({"1.0"}));
        // Nothing is registered at Missing.app itself, so the helper keeps its own identity.
        code["/Applications/Missing.app/Contents/Helpers/helper"] = teamCode("EDITORTEAM", "com.example.orphan");
        // Same team as its helper but no identifier, so the helper does not take the app's
        // identity.
        code["/Applications/Nameless.app"] = Code{};
        code["/Applications/Nameless.app"].teamIdentifier = "EDITORTEAM";
        code["/Applications/Nameless.app/Contents/Helpers/helper"] = teamCode("EDITORTEAM", "com.example.nameless");
        code["/Applications/Broken.app"] = teamCode("EDITORTEAM", "com.example.broken");
        code["/Applications/Broken.app"].intact = false;  // basic validation does not hash it
        code["/Applications/Broken.app/Contents/Helpers/helper"] = teamCode("EDITORTEAM", "com.example.broken.helper");
    }

    // Every call uses a new pid, so no two cases look up the same process through one token.
    std::optional<Result> identityOfProcessRunning(const std::string& path) {
        const auto token = signing.run(nextPid, 1, path);
        ++nextPid;
        return lookup.codeSigningIdentity(token);
    }

    // Declared before lookup, so both fakes exist when lookup is built from them.
    FakeCodeSigning signing;
    FakeProcessInfo processes;
    ProcessIdentityLookup lookup{signing, processes};
    uint32_t nextPid = 100;
};

TEST_F(ProcessIdentityLookupTests, NamesEachProcessBySignerIdentifierAndVersion) {
    struct Case {
        const char* what;
        std::string path;
        std::optional<Result> expected;
    };
    const auto team = [](const char* t, std::string id, std::optional<std::string> v) {
        return Result{AppIdentity(Signer::team(t), std::move(id)), std::move(v)};
    };
    const auto unverified = [](std::string id, std::optional<std::string> v) {
        return Result{AppIdentity(Signer::unverified(), std::move(id)), std::move(v)};
    };
    // Notes on the table. The framework worker reports the app's version, 5.2, not its own 1.0.
    // The login item inside Agent.app resolves to the outermost Editor.app. Platform code and
    // other teams' code are never lifted to the app. Unverified results use the executable path as
    // identifier.
    const std::vector<Case> cases = {
        {"an app's own main executable keeps its identity", editorApp + "/Contents/MacOS/Editor",
         team("EDITORTEAM", "com.example.editor.main", "5.2.1")},
        {"a helper in a framework of the app, same team: the app", 
         editorApp + "/Contents/Frameworks/Engine.framework/Versions/A/Helpers/worker",
         team("EDITORTEAM", "com.example.editor", "5.2")},
        {"a login item app inside the app: the outermost app",
         editorApp + "/Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent",
         team("EDITORTEAM", "com.example.editor", "5.2")},
        {"nested code of another team keeps its identity", editorApp + "/Contents/PlugIns/Other.appex/Contents/MacOS/Other",
         team("OTHERTEAM1", "com.other.plugin", "3")},
        {"platform code inside a team's app keeps its identity", editorApp + "/Contents/XPCServices/tool",
         Result{AppIdentity(Signer::apple(), "com.apple.tool"), "14.0"}},
        {"platform code outside any app", "/usr/bin/curl", Result{AppIdentity(Signer::apple(), "curl"), "14.0"}},
        {"a lower-case team id is not tested", "/opt/lower/tool", unverified("/opt/lower/tool", std::nullopt)},
        {"a 17-character team id is not tested", "/opt/seventeen/tool", unverified("/opt/seventeen/tool", std::nullopt)},
        {"a 16-character team id is", "/opt/sixteen/tool", team("ABCDEFGHIJKLMNOP", "com.example.sixteen", std::nullopt)},
        {"ad-hoc code still reports its version", "/opt/adhoc/tool", unverified("/opt/adhoc/tool", "0.9")},
        {"unsigned code: its path, no version", "/opt/bare/tool", unverified("/opt/bare/tool", std::nullopt)},
        {"no identifier and no path: nothing", "/opt/pathless/tool", std::nullopt},
        {"unverified without a path: the signing identifier", "/opt/pathless/adhoc", unverified("adhoc-tool", "0.9")},
        {"code that fails validation is unverified", "/opt/tampered/tool", unverified("/opt/tampered/tool", "2")},
        {"a version that is no text", "/opt/numeric/tool", team("NUMBERTEAM", "com.example.numeric", std::nullopt)},
        {"an information list that is no dictionary", "/opt/listless/tool",
         team("NUMBERTEAM", "com.example.listless", std::nullopt)},
        {"an enclosing app that is missing", "/Applications/Missing.app/Contents/Helpers/helper",
         team("EDITORTEAM", "com.example.orphan", std::nullopt)},
        {"an enclosing app without identifier", "/Applications/Nameless.app/Contents/Helpers/helper",
         team("EDITORTEAM", "com.example.nameless", std::nullopt)},
        {"an enclosing app gets basic validation only", "/Applications/Broken.app/Contents/Helpers/helper",
         team("EDITORTEAM", "com.example.broken", std::nullopt)},
    };
    // The case label is streamed into each failure, so a mismatch names its case.
    for (const Case& c : cases) {
        EXPECT_EQ(identityOfProcessRunning(c.path), c.expected) << c.what;
    }
}

// The fake records every call, and the fixture is fresh, so these counts cover only the one lookup
// below.
TEST_F(ProcessIdentityLookupTests, ChecksTheRunningCodeAtMostTwiceAndTheEnclosingAppWithBasicFlags) {
    identityOfProcessRunning(editorApp + "/Contents/Frameworks/Engine.framework/Versions/A/Helpers/worker");
    EXPECT_EQ(signing.runningValidityChecks, 2);  // the Apple test failed, the team test passed
    EXPECT_EQ(signing.compiledRequirements,
              (std::vector<std::string>{"anchor apple",
                                        "anchor apple generic and certificate leaf[subject.OU] = \"EDITORTEAM\"",
                                        "anchor apple generic and certificate leaf[subject.OU] = \"EDITORTEAM\""}));
    // Only the outermost bundle is opened as static code, not Engine.framework.
    EXPECT_EQ(signing.staticCodePaths, std::vector<std::string>{editorApp});
    // One entry per static validation: the enclosing app is validated once, with these flags.
    EXPECT_EQ(signing.staticValidityFlags, std::vector<uint32_t>{6});

    // Platform code passes the first test; code outside any bundle asks for no enclosing app.
    signing = FakeCodeSigning{};
    // After the reset the table holds curl alone; marking it platform code lets the first
    // requirement pass.
    signing.code["/usr/bin/curl"].identifier = "curl";
    signing.code["/usr/bin/curl"].platform = true;
    identityOfProcessRunning("/usr/bin/curl");
    EXPECT_EQ(signing.runningValidityChecks, 1);
    // curl lies in no .app bundle, so no static code is opened.
    EXPECT_TRUE(signing.staticCodePaths.empty());
}

TEST_F(ProcessIdentityLookupTests, ATeamRequirementThatDoesNotCompileLeavesTheCodeUnverified) {
    // Only the team requirement fails to compile, so the Apple test still runs first and fails.
    signing.uncompilableRequirements.insert(ProcessIdentityLookup::teamRequirement("EDITORTEAM"));
    // Unverified, it is named by its path but still reports its version from the property list.
    EXPECT_EQ(identityOfProcessRunning(editorApp + "/Contents/MacOS/Editor"),
              (Result{AppIdentity(Signer::unverified(), editorApp + "/Contents/MacOS/Editor"), "5.2.1"}));
}

TEST_F(ProcessIdentityLookupTests, NoRunningCodeStaticCodeOrSigningInformationGivesNothing) {
    // Process 7 started at version 1; the lookups below vary one thing each.
    const auto token = signing.run(7, 1, "/usr/bin/curl");
    // A token whose process id now belongs to a later process.
    EXPECT_EQ(lookup.codeSigningIdentity(AuditToken::make(501, 7, 2)), std::nullopt);
    // A 31-byte token gives no process key, so nothing is looked up.
    EXPECT_EQ(lookup.codeSigningIdentity(std::span(token).first(31)), std::nullopt);
    // Each failure flag is set alone and cleared before the next, so every failure is shown to
    // give nothing on its own.
    signing.failStaticCode = true;
    EXPECT_EQ(lookup.codeSigningIdentity(token), std::nullopt);
    signing.failStaticCode = false;
    signing.failSigningInformation = true;
    EXPECT_EQ(lookup.codeSigningIdentity(token), std::nullopt);
    signing.failSigningInformation = false;
    signing.failGuestCode = true;
    EXPECT_EQ(lookup.codeSigningIdentity(token), std::nullopt);
}

// Only paths under Helpers, XPCServices, PlugIns, Library or Frameworks of an exact, case-matching
// ".app/" bundle, with the bundle's team as signer, yield the app. The main executable and
// Resources do not.
TEST_F(ProcessIdentityLookupTests, EnclosingAppIsFoundOnlyForNestedCode) {
    const auto team = Signer::team("EDITORTEAM");
    const ProcessIdentityLookup::EnclosingApp editor{"com.example.editor", "5.2"};
    struct Case {
        std::string path;
        Signer signer;
        std::optional<ProcessIdentityLookup::EnclosingApp> expected;
    };
    for (const Case& c : std::vector<Case>{
             {editorApp + "/Contents/Helpers/x", team, editor},
             {editorApp + "/Contents/XPCServices/x.xpc/Contents/MacOS/x", team, editor},
             {editorApp + "/Contents/PlugIns/x", team, editor},
             {editorApp + "/Contents/Library/x", team, editor},
             {editorApp + "/Contents/Frameworks/x", team, editor},
             {editorApp + "/Contents/MacOS/Editor", team, std::nullopt},
             {editorApp + "/Contents/Resources/x", team, std::nullopt},
             {editorApp + "/Contents/Helpers/x", Signer::apple(), std::nullopt},
             {editorApp + "/Contents/Helpers/x", Signer::team("OTHERTEAM1"), std::nullopt},
             {editorApp + "/Contents/Helpers/x", Signer::unverified(), std::nullopt},
             {"/Applications/Editor.apps/Contents/Helpers/x", team, std::nullopt},
             {"/Applications/editor.APP/Contents/Helpers/x", team, std::nullopt},
         }) {
        EXPECT_EQ(lookup.enclosingAppIdentity(c.path, c.signer), c.expected) << c.path;
    }
    // No ".app/" anywhere: no bundle is looked at.
    signing.staticCodePaths.clear();
    EXPECT_EQ(lookup.enclosingAppIdentity("/usr/lib/Frameworks/Helpers/x", team), std::nullopt);
    EXPECT_TRUE(signing.staticCodePaths.empty());
}

TEST_F(ProcessIdentityLookupTests, ExecutablePathNamesUnverifiedCode) {
    // Entry 11 is cut at its embedded NUL. In entry 12 each invalid byte becomes U+FFFD. An empty
    // path, or one starting with NUL, yields nothing.
    processes.processes[10] = {"/opt/tool", std::nullopt};
    processes.processes[11] = {std::string("/opt/t\0ail", 9), std::nullopt};
    processes.processes[12] = {"/opt/bad\xFF\xC3(byte", std::nullopt};
    processes.processes[13] = {"", std::nullopt};
    processes.processes[14] = {std::string("\0/x", 3), std::nullopt};
    const auto unverified = [](std::string path) { return AppIdentity(Signer::unverified(), std::move(path)); };
    EXPECT_EQ(lookup.executablePathIdentity(10), unverified("/opt/tool"));
    EXPECT_EQ(lookup.executablePathIdentity(11), unverified("/opt/t"));
    EXPECT_EQ(lookup.executablePathIdentity(12), unverified("/opt/bad\uFFFD\uFFFD(byte"));
    EXPECT_EQ(lookup.executablePathIdentity(13), std::nullopt);
    EXPECT_EQ(lookup.executablePathIdentity(14), std::nullopt);
    EXPECT_EQ(lookup.executablePathIdentity(15), std::nullopt);  // a vanished process
}

TEST(ProcessIdentityLookupRules, TeamIdsAreOneToSixteenUpperCaseLettersAndDigits) {
    // Valid ids are 1 to 16 characters of A–Z and 0–9; a non-ASCII letter, space, hyphen or lower
    // case fails.
    for (const char* valid : {"A", "ABCDE12345", "0123456789ABCDEF"}) EXPECT_TRUE(ProcessIdentityLookup::isValidTeamID(valid)) << valid;
    for (const char* invalid : {"", "abcde12345", "ABCDE 1234", "ABCDE-1234", "0123456789ABCDEFG", "ÄBCDE12345"})
        EXPECT_FALSE(ProcessIdentityLookup::isValidTeamID(invalid)) << invalid;
}

TEST(ProcessIdentityLookupRules, RequirementTextsAreTheOnesTheCompilerKnows) {
    EXPECT_EQ(ProcessIdentityLookup::teamRequirement("ABCDE12345"),
              "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
    // The requirement text is checked by compiling it, so it must parse to the matching
    // CodeRequirement variant.
    EXPECT_EQ(CodeRequirement::compile(ProcessIdentityLookup::teamRequirement("ABCDE12345")),
              (CodeRequirement{CodeRequirement::Team{"ABCDE12345"}}));
    EXPECT_EQ(CodeRequirement::compile(ProcessIdentityLookup::appleRequirement),
              (CodeRequirement{CodeRequirement::Platform{}}));
}

}  // namespace
}  // namespace tovrin
