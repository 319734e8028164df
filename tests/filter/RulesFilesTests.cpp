/*
 * Tests of how RulesFiles reads, sets aside, backs up and saves the stored rules and the profiles
 * file under the fixture's temporary root. Loading prefers rules.json and falls back to
 * rules.previous.json; an unreadable rules.json is renamed to a rules.unreadable-<seconds>.json
 * name and each step is logged at error level. Saving copies the last readable rules.json to the
 * previous copy before writing the new one. The fixture's file layer can be told to fail chosen
 * operations, its clock moves only when advanced, and every log line lands in the sink that the
 * tests compare against.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinFilter/RulesFiles.h"
#include "tests/filter/FilterStorageFixture.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

// Builds the rule set through the same JSON decoding a stored file uses, one block rule per domain
// in the order given; an empty list yields a set with no rules.
RuleSet rulesBlocking(std::vector<std::string> domains) {
    nlohmann::json rules = nlohmann::json::array();
    for (const auto& domain : domains) rules.push_back({{"domain", domain}, {"action", "block"}});
    return RuleSet::fromJSON({{"rules", rules}});
}

// The rules file of an earlier run, as it lies in the test data: three rules.
std::string storedRulesFile() { return FilterStorageFixture::contentsOf(fs::path(TOVRIN_TEST_DATA_DIR) / "rules/rules.json"); }

// The expected paths are fixed names under the fixture's root; they exist only once a test writes
// them, and the URL accessors return them even when nothing is on disk.
class RulesFilesTests : public FilterStorageFixture {
  protected:
    // Its failures are reported through the lifecycle logger, so the sink sees exactly what
    // RulesFiles logs.
    RulesFiles rulesFiles{support, clock, log.lifecycleLogger};
    fs::path rules = root / "rules.json";
    fs::path previous = root / "rules.previous.json";
    fs::path profiles = root / "profiles.json";
    // The start-up time of the clock, in whole seconds since 1970.
    std::string seconds = std::to_string(static_cast<int64_t>(ReferenceDate::toUnix(700000000.0)));
};

// An absent file is not an error: loading returns the default RuleSet and logs nothing.
TEST_F(RulesFilesTests, WithNoFilesTheRulesAreEmptyAndNothingIsLogged) {
    EXPECT_EQ(rulesFiles.loadStoredRules(), RuleSet());
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_EQ(rulesFiles.rulesURL(), rules);
    EXPECT_EQ(rulesFiles.previousRulesURL(), previous);
    EXPECT_EQ(rulesFiles.profilesURL(), profiles);
}

// After the rename only the previous copy remains, and it is read silently; the previous file is
// left in place, not consumed.
TEST_F(RulesFilesTests, AReadableRulesFileIsUsedAndAMissingOneFallsBackToThePreviousSilently) {
    put(rules, storedRulesFile());
    EXPECT_EQ(rulesFiles.loadStoredRules().rules.size(), 3u);
    fs::rename(rules, previous);
    EXPECT_EQ(rulesFiles.loadStoredRules().rules.size(), 3u);
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_TRUE(fs::exists(previous));
}

// A version field of 2 makes rules.json unreadable even though its JSON parses, and the previous
// copy supplies the three rules.
TEST_F(RulesFilesTests, ARulesFileOfANewerFormatIsMovedAsideAndThePreviousRulesAreUsed) {
    put(rules, R"({"version":2,"rules":{"rules":[]}})");
    put(previous, storedRulesFile());
    EXPECT_EQ(rulesFiles.loadStoredRules().rules.size(), 3u);
    EXPECT_EQ(sink.messages(), (Messages{"rules.json was written by a newer Tovrin (format 2)",
                                         "stored rules could not be read, kept as rules.unreadable-" + seconds + ".json",
                                         "running with the previous rules, 3 of them"}));
    for (const auto& entry : sink.entries()) EXPECT_EQ(entry.level, LogLevel::error);
    // The set-aside copy holds the original bytes unchanged, and rules.json itself is gone.
    EXPECT_EQ(contentsOf(root / ("rules.unreadable-" + seconds + ".json")), R"({"version":2,"rules":{"rules":[]}})");
    EXPECT_FALSE(fs::exists(rules));
}

// With nothing to fall back to, loading yields the default RuleSet, yet a later save still
// succeeds.
TEST_F(RulesFilesTests, GarbageWithoutAPreviousCopyIsMovedAsideAndTheNextSaveStartsAfresh) {
    put(rules, "\x01garbage");
    EXPECT_EQ(rulesFiles.loadStoredRules(), RuleSet());
    const Messages messages = sink.messages();
    ASSERT_EQ(messages.size(), 3u);
    // Only the prefix is compared, because the rest of the parser's message is not pinned down
    // here.
    EXPECT_TRUE(messages[0].starts_with("rules.json is not a rules file: [json.exception.parse_error.101] "))
        << messages[0];
    EXPECT_EQ(Messages(messages.begin() + 1, messages.end()),
              (Messages{"stored rules could not be read, kept as rules.unreadable-" + seconds + ".json",
                        "no previous rules either, running with none"}));
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"ads.example"})));
    // No rules.previous.json appears: the save had no readable rules.json to keep, since the
    // garbage was already moved aside.
    EXPECT_EQ(namesIn(root), (Messages{"rules.json", "rules.unreadable-" + seconds + ".json"}));
    EXPECT_EQ(StoredRules::decode(contentsOf(rules)), rulesBlocking({"ads.example"}));
}

// Every rules file that is not used says why, so that a user with fewer rules than set learns of it.
TEST_F(RulesFilesTests, ARulesFileThatDoesNotReadSaysWhy) {
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    };
    for (const Case& c : std::vector<Case>{
             {"not a rule set", R"({"version":1,"rules":{"rules":"none"}})",
              "rules.json is not a rules file: Expected to decode Array but found a string instead."},
             {"a rule without action", R"({"version":1,"rules":{"rules":[{"domain":"a.example"}]}})",
              "rules.json is not a rules file: "}}) {
        SCOPED_TRACE(c.name);
        sink.clear();
        put(rules, c.text);
        rulesFiles.loadStoredRules();
        ASSERT_FALSE(sink.messages().empty());
        EXPECT_TRUE(sink.messages()[0].starts_with(c.why)) << sink.messages()[0];
        // The root is emptied after each case so that the copy moved aside by one case, or its
        // rules.json, cannot affect the next.
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    }

    put(rules, storedRulesFile());
    // A read that fails for permission is reported with the system's error text rather than as a
    // format problem.
    files.fail(Operation::readFile, std::errc::permission_denied, "rules.json");
    sink.clear();
    rulesFiles.loadStoredRules();
    ASSERT_FALSE(sink.messages().empty());
    EXPECT_EQ(sink.messages()[0], "rules.json could not be read: Permission denied");
    files.heal();

    // Only a previous copy, and it does not read either.
    fs::remove(rules);
    // Only a previous copy exists and it is garbage, so exactly two lines are logged and none says
    // a file was kept aside.
    put(previous, "garbage");
    sink.clear();
    EXPECT_EQ(rulesFiles.loadStoredRules(), RuleSet());
    ASSERT_EQ(sink.messages().size(), 2u);
    EXPECT_TRUE(sink.messages()[0].starts_with("rules.previous.json is not a rules file: ")) << sink.messages()[0];
    EXPECT_EQ(sink.messages()[1], "no rules.json and its previous copy did not read, running with no rules");
}

// The unreadable name uses whole seconds, so a second set-aside within the same second gets a "-2"
// suffix instead of overwriting the first.
TEST_F(RulesFilesTests, TwoUnreadableFilesSetAsideInOneSecondAreBothKept) {
    put(rules, "first garbage");
    rulesFiles.loadStoredRules();
    put(rules, "second garbage");
    clock.advance(0.5);  // the same whole second
    rulesFiles.loadStoredRules();
    const std::string first = "rules.unreadable-" + seconds + ".json";
    const std::string second = "rules.unreadable-" + seconds + "-2.json";
    EXPECT_EQ(contentsOf(root / first), "first garbage");
    EXPECT_EQ(contentsOf(root / second), "second garbage");
    // The first load logs three lines, at indices 0 to 2; the second logs "not a rules file" at
    // index 3 and the kept-as line at index 4.
    EXPECT_EQ(sink.messages().at(4), "stored rules could not be read, kept as " + second);
}

TEST_F(RulesFilesTests, AFailedMoveAsideLeavesTheFileAndStillStartsFromThePreviousRules) {
    put(rules, "garbage");
    put(previous, storedRulesFile());
    // The move aside is the renameWithoutReplacing operation; when it fails, loading still falls
    // back to the previous rules.
    files.fail(Operation::renameWithoutReplacing, std::errc::read_only_file_system);
    EXPECT_EQ(rulesFiles.loadStoredRules().rules.size(), 3u);
    EXPECT_EQ(contentsOf(rules), "garbage");
    EXPECT_EQ(sink.messages().back(), "running with the previous rules, 3 of them");
}

TEST_F(RulesFilesTests, EachSaveKeepsTheRulesOfTheSaveBeforeAsThePreviousCopy) {
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"one.example"})));
    // The first save has no earlier rules.json, so no backup is written.
    EXPECT_FALSE(fs::exists(previous));  // nothing readable to keep yet
    const std::string firstBytes = contentsOf(rules);
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"two.example"})));
    // The backup holds the exact bytes of the first save, not a re-encoding of them.
    EXPECT_EQ(contentsOf(previous), firstBytes);
    EXPECT_EQ(StoredRules::decode(contentsOf(rules)), rulesBlocking({"two.example"}));
    EXPECT_EQ(namesIn(root), (Messages{"rules.json", "rules.previous.json"}));
    EXPECT_TRUE(sink.messages().empty());
}

// Garbage in rules.json is never copied over a readable previous copy; the backup stays as it was.
TEST_F(RulesFilesTests, SavingOverGarbageNeverReplacesAGoodPreviousCopy) {
    put(previous, storedRulesFile());
    put(rules, "garbage");
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"new.example"})));
    EXPECT_EQ(contentsOf(previous), storedRulesFile());
    EXPECT_EQ(StoredRules::decode(contentsOf(rules)), rulesBlocking({"new.example"}));
}

TEST_F(RulesFilesTests, AFailedBackupKeepsTheOldBackupAndTheRulesAreStillSaved) {
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"one.example"})));
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"two.example"})));
    const std::string backup = contentsOf(previous);
    // Only the backup write fails: saving still reports success, the old backup survives, and no
    // stray file is left in the root.
    files.fail(Operation::write, std::errc::no_space_on_device, "rules.previous.json");
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"three.example"})));
    EXPECT_EQ(contentsOf(previous), backup);
    EXPECT_EQ(StoredRules::decode(contentsOf(rules)), rulesBlocking({"three.example"}));
    EXPECT_EQ(namesIn(root), (Messages{"rules.json", "rules.previous.json"}));
}

TEST_F(RulesFilesTests, AFailedWriteKeepsTheOldRulesFileAndLogsWhy) {
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"one.example"})));
    const std::string before = contentsOf(rules);
    files.fail(Operation::write, std::errc::no_space_on_device, "rules.json");
    // A failed write of rules.json returns false, leaves the earlier file intact and logs one
    // error line.
    EXPECT_FALSE(rulesFiles.saveStoredRules(rulesBlocking({"two.example"})));
    EXPECT_EQ(contentsOf(rules), before);
    EXPECT_EQ(sink.messages(), (Messages{"rules could not be saved: No space left on device"}));
    EXPECT_EQ(sink.entries().at(0).level, LogLevel::error);

    files.heal();
    // A read-only file system fails the same way, and still no temporary or partial file remains.
    files.makeReadOnly();
    EXPECT_FALSE(rulesFiles.saveStoredRules(rulesBlocking({"two.example"})));
    EXPECT_EQ(contentsOf(rules), before);
    EXPECT_EQ(sink.messages().back(), "rules could not be saved: Read-only file system");
    EXPECT_EQ(namesIn(root), (Messages{"rules.json", "rules.previous.json"}));
}

TEST_F(RulesFilesTests, RulesThatCannotBeEncodedAreNotSavedAndTouchNoFile) {
    ASSERT_TRUE(rulesFiles.saveStoredRules(rulesBlocking({"one.example"})));
    const std::string before = contentsOf(rules);
    RuleSet unwritable;
    // The 0xff byte is not valid UTF-8, so encoding fails before any file is touched, and the save
    // returns false with one log line.
    unwritable.enabledLists = std::vector<std::string>{"bad \xff text"};
    EXPECT_FALSE(rulesFiles.saveStoredRules(unwritable));
    EXPECT_EQ(contentsOf(rules), before);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_TRUE(sink.messages()[0].starts_with("rules could not be saved: "));
}

TEST_F(RulesFilesTests, WithoutAStorageFolderNothingIsReadOrWrittenOrLogged) {
    // A regular file sits where the support folder would be, so no storage location exists: every
    // call fails or returns nothing, and nothing is logged.
    put(folder.path() / "support", "a file where the folder should be");
    EXPECT_EQ(rulesFiles.rulesURL(), std::nullopt);
    EXPECT_EQ(rulesFiles.loadStoredRules(), RuleSet());
    EXPECT_FALSE(rulesFiles.saveStoredRules(rulesBlocking({"one.example"})));
    EXPECT_FALSE(rulesFiles.saveProfiles(RuleProfiles("Home", RuleSet()).toJSON().dump()));
    EXPECT_EQ(rulesFiles.readProfiles(), std::nullopt);
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(RulesFilesTests, ProfilesAreStoredAsSentWhenTheyDecodeAndFitTheLimit) {
    const std::string document = RuleProfiles("Home", RuleSet()).toJSON().dump();
    // Valid JSON of exactly the limit: trailing white space is allowed.
    std::string largest = document + std::string(RulesFiles::maxProfilesSize - document.size(), ' ');
    EXPECT_TRUE(rulesFiles.saveProfiles(largest));
    EXPECT_EQ(rulesFiles.readProfiles(), largest);
    EXPECT_FALSE(rulesFiles.saveProfiles(largest + " "));

    // Thirteen profiles are more than an edit would allow, but the file takes them unchanged.
    std::vector<RuleProfile> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.emplace_back(UUID::random(), "P" + std::to_string(i), RuleSet());
    // The text is stored byte for byte, including the indentation of dump(2).
    const std::string many = RuleProfiles(thirteen, thirteen[0].id).toJSON().dump(2);
    EXPECT_TRUE(rulesFiles.saveProfiles(many));
    EXPECT_EQ(contentsOf(profiles), many);

    nlohmann::json withoutActive = nlohmann::json::parse(document);
    withoutActive.erase("activeID");
    // Each refused text is missing activeID, is not JSON, is an empty object, or holds invalid
    // UTF-8; each leaves the stored file unchanged and logs nothing.
    for (const std::string& refused : {withoutActive.dump(), std::string("not json"), std::string("{}"),
                                       std::string("{\"profiles\":[],\"activeID\":\"\xff\"}")}) {
        EXPECT_FALSE(rulesFiles.saveProfiles(refused)) << refused;
        EXPECT_EQ(contentsOf(profiles), many);
    }
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(RulesFilesTests, AFailedProfilesWriteKeepsTheOldFileAndLogsWhy) {
    const std::string document = RuleProfiles("Home", RuleSet()).toJSON().dump();
    ASSERT_TRUE(rulesFiles.saveProfiles(document));
    // No file name is given here, so the failure is not limited to one named file.
    files.fail(Operation::write, std::errc::no_space_on_device);
    EXPECT_FALSE(rulesFiles.saveProfiles(RuleProfiles("Work", RuleSet()).toJSON().dump()));
    EXPECT_EQ(rulesFiles.readProfiles(), document);
    EXPECT_EQ(sink.messages(), (Messages{"profiles could not be saved: No space left on device"}));
    // Only profiles.json is in the root: the failed write left no partial or temporary file.
    EXPECT_EQ(namesIn(root), (Messages{"profiles.json"}));
}

}  // namespace
}  // namespace tovrin
