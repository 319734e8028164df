/*
 * Tests how the filter runtime saves, removes, loads and counts blocklists, and how the eight list
 * slots are shared between the user's lists and the lists an organization policy requires. Every
 * save runs as a job on the fixture's manual list queue and the queue is drained at once, so each
 * check sees the finished result. The outcome is read four ways: the code a save returns, the
 * state revision, the installed ids with the lifecycle log lines, and a decision from the
 * currently published rules. Setup enables nine ids, so a list blocks as soon as it is installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/filter/RuntimeFixture.h"

namespace tovrin {
namespace {

class FilterRuntimeListTest : public RuntimeFixture {
  protected:
    // Nine enabled ids, one more than the eight slots, let the ordering tests leave one out. The
    // sink is cleared so that each test sees only its own log lines.
    void SetUp() override {
        makeRuntime();
        // The user's lists block only once enabled.
        RuleSet rules;
        rules.enabledLists = eightIDs();
        rules.enabledLists->push_back("custom-z");
        ASSERT_EQ(runtime->replaceRules(rules, std::nullopt).kind, FilterState::SetResult::Kind::saved);
        sink.clear();
    }
    // Runs a save on the list queue, as the control interface and the downloads do.
    int64_t save(const std::string& id, const std::string& text, bool fromUser = false) {
        int64_t code = 0;
        // Capturing code by reference works because runAll runs this job before save returns.
        // fromUser picks saveUserList, the user's path; otherwise saveList, the path the downloads
        // take.
        listQueue.async([&] {
            code = fromUser ? runtime->saveUserList(id, "", "", text) : runtime->saveList(id, "", "", text);
        });
        listQueue.runAll();
        return code;
    }
    Decision decide(const std::string& domain) {
        // Asks the published rules with no app and port 443, so the outcome here turns on the
        // domain and the installed lists.
        return runtime->state().rules().load()->decide(std::nullopt, domain, std::nullopt, 443);
    }
    std::string loadedLine(size_t lists) const {
        // Matches the runtime's load line: the loaded lists' footprint in whole kibibytes, rounded
        // down by integer division, so 5000 bytes show as 4 KB.
        return "blocklists loaded: " + std::to_string(lists) + " lists, " +
               std::to_string(runtime->state().lists().load()->memoryFootprint() / 1024) + " KB";
    }
    // Every catalogue id, then two custom ones: eight in all.
    static std::vector<std::string> eightIDs() {
        return {"pomvel-light",     "pomvel-pro",     "vesk-small", "pomvel-apple",
                "pomvel-microsoft", "pomvel-threats", "custom-a",   "custom-b"};
    }
};

TEST_F(FilterRuntimeListTest, ASavedListIsCompiledCountedAndLogged) {
    const uint64_t before = stateRevision();
    // Three lines give two domains: the hosts-file style line and the bare domain count, and the
    // comment line does not.
    EXPECT_EQ(save("pomvel-light", "0.0.0.0 ads.example\ntracker.example\n# note\n"), 2);
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(installedIDs(), std::vector<std::string>{"pomvel-light"});
    EXPECT_EQ(runtime->installedLists().load()->front().domainCount, 2);
    EXPECT_EQ(lifecycleLines(), std::vector<std::string>{loadedLine(1)});
    EXPECT_EQ(decide("www.ads.example"),
              (Decision{RuleAction::block, Decision::Reason::blocklist("pomvel-light")}));
}

TEST_F(FilterRuntimeListTest, AFailedSaveReloadsNothing) {
    // The first save installs one list; each failure below must leave that list and its one domain
    // in force.
    ASSERT_EQ(save("pomvel-light", "ads.example"), 1);
    const uint64_t before = stateRevision();
    sink.clear();
    struct Case {
        const char* name;
        std::string id;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no domain", "pomvel-light", "\n  \n# only a comment\n"},
        {"invalid id", "../rules", "a.example"},
        {"custom id in capitals", "Custom-a", "a.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A text with no domain, a path-like id and a custom id with a capital all fail the same
        // way, with listNotSaved.
        EXPECT_EQ(save(c.id, c.text), FilterRuntime::listNotSaved);
    }
    // No revision bump and no log line show that no reload ran, and ads.example is still blocked
    // by the earlier list.
    EXPECT_EQ(stateRevision(), before);
    EXPECT_TRUE(lifecycleLines().empty());
    EXPECT_EQ(decide("ads.example").action, RuleAction::block);
}

TEST_F(FilterRuntimeListTest, ANinthNewListIsRefusedWhileAnInstalledOneCanBeReplaced) {
    // Fills all eight slots, each with a one-domain list.
    for (const std::string& id : eightIDs()) ASSERT_EQ(save(id, "a.example"), 1) << id;
    const uint64_t before = stateRevision();
    // A ninth new id is refused on both the download path and the user's path, before any reload.
    EXPECT_EQ(save("custom-c", "c.example"), FilterRuntime::listLimitReached);
    EXPECT_EQ(save("custom-c", "c.example", true), FilterRuntime::listLimitReached);
    EXPECT_EQ(stateRevision(), before);
    EXPECT_EQ(installedIDs(), eightIDs());

    // Saving over an installed id takes no new slot: the code is the new domain count, 2, and the
    // revision moves once.
    EXPECT_EQ(save("custom-b", "b.example\nc.example", true), 2);
    EXPECT_EQ(stateRevision(), before + 1);
    EXPECT_EQ(installedIDs(), eightIDs());
}

TEST_F(FilterRuntimeListTest, RemovingReloadsWhetherOrNotTheListWasThere) {
    ASSERT_EQ(save("custom-a", "a.example"), 1);
    // First an id that was never installed, then one that is: both cause a reload.
    for (const std::string id : {"custom-zz", "custom-a"}) {
        SCOPED_TRACE(id);
        const uint64_t before = stateRevision();
        const size_t count = installedIDs().size();
        sink.clear();
        bool completed = false;
        // removeList only queues the work; the completion runs once the list queue is drained.
        runtime->removeList(id, [&] { completed = true; });
        EXPECT_FALSE(completed);
        listQueue.runAll();
        EXPECT_TRUE(completed);
        EXPECT_EQ(stateRevision(), before + 1);
        // Removing custom-a drops the count by one, so one installed list leaves 0; the absent id
        // leaves the count as it was.
        const size_t left = id == std::string("custom-a") ? count - 1 : count;
        EXPECT_EQ(lifecycleLines(), std::vector<std::string>{loadedLine(left)});
    }
    // After the loop the file is gone and a.example is no longer blocked.
    EXPECT_FALSE(std::filesystem::exists(listFile("custom-a")));
    EXPECT_EQ(decide("a.example").action, RuleAction::allow);
}

TEST_F(FilterRuntimeListTest, StartLoadsTheInstalledListsOnTheListQueue) {
    // Two list files put in place directly, without a save.
    installByHand("vesk-small", clock.now());
    installByHand("custom-a", clock.now(), "b.example\nc.example\n");
    runtime->start();
    // start only queues the load: until the list queue runs one job, nothing is installed and
    // nothing blocks.
    EXPECT_TRUE(installedIDs().empty());
    EXPECT_EQ(decide("b.example").action, RuleAction::allow);
    listQueue.runOne();
    // The installed order follows the rules' enabled order, vesk-small before custom-a.
    EXPECT_EQ(installedIDs(), (std::vector<std::string>{"vesk-small", "custom-a"}));
    EXPECT_EQ(decide("b.example").reason, Decision::Reason::blocklist("custom-a"));
    // The lists the rules enable that did not load block nothing, and the start says so.
    std::vector<std::string> expected{loadedLine(2)};
    // Seven ids, the nine enabled ones minus the two that loaded, each named with its path under
    // lists/.
    for (const char* id : {"pomvel-light", "pomvel-pro", "pomvel-apple", "pomvel-microsoft", "pomvel-threats",
                           "custom-b", "custom-z"}) {
        expected.push_back(std::string("enabled blocklist ") + id + " blocks nothing: lists/" + id +
                           ".txt is missing or did not load");
    }
    EXPECT_EQ(lifecycleLines(), expected);
}

// The policy's lists come first: they load ahead of the user's, and the user cannot take the
// slots they need.

TEST_F(FilterRuntimeListTest, RequiredListsLoadAheadOfTheUsersOwn) {
    // Nine list files for the nine enabled ids, one more than the eight slots.
    for (const std::string& id : eightIDs()) installByHand(id, clock.now());
    installByHand("custom-z", clock.now(), "z.example\n");
    listQueue.async([&] { runtime->reloadLists(); });
    listQueue.runAll();
    EXPECT_EQ(installedIDs(), eightIDs());  // nine files: the last one in order is left out
    EXPECT_EQ(decide("z.example").action, RuleAction::allow);  // enabled, but not loaded

    // Once the policy requires custom-z, it loads first, and custom-b, the last of the user's
    // lists in order, is the one left out.
    runtime->state().setPolicy(requiring({"custom-z"}));
    listQueue.async([&] { runtime->reloadLists(); });
    listQueue.runAll();
    std::vector<std::string> expected = eightIDs();
    expected.insert(expected.begin(), "custom-z");
    expected.pop_back();
    EXPECT_EQ(installedIDs(), expected);
    EXPECT_EQ(decide("z.example").reason, Decision::Reason::blocklist("custom-z"));
}

TEST_F(FilterRuntimeListTest, TheUserCannotReplaceARequiredList) {
    const std::string address = "https://lists.example/org.txt";
    // listID turns the policy's address into the id that the address's download is saved under.
    const std::string required = OrganizationPolicy::listID(address);
    // A catalogue id and an address id both become required.
    runtime->state().setPolicy(requiring({"pomvel-threats"}, {address}));
    for (const std::string& id : {std::string("pomvel-threats"), required}) {
        SCOPED_TRACE(id);
        // A user save under either id is refused and writes no file.
        EXPECT_EQ(save(id, "mine.example", true), FilterRuntime::listNotSaved);
        EXPECT_FALSE(std::filesystem::exists(listFile(id)));
    }
    // The policy's own download still writes it.
    EXPECT_EQ(save(required, "org.example"), 1);
    // After the download wrote the list, a user save over it is still refused, and the file keeps
    // the downloaded text.
    EXPECT_EQ(save(required, "mine.example", true), FilterRuntime::listNotSaved);
    EXPECT_EQ(contentsOf(listFile(required)), "org.example");
}

TEST_F(FilterRuntimeListTest, TheUserCannotTakeTheSlotsTheRequiredListsStillNeed) {
    // Three lists to come: two addresses and a catalogue list; an id without an address in the
    // catalogue can never come, so it holds no slot.
    runtime->state().setPolicy(requiring({"pomvel-threats", "custom-nosuchlist"},
                                         {"https://a.example/l.txt", "https://b.example/l.txt"}));
    // Five user lists: the eight slots less the three that the policy's lists still need.
    const std::vector<std::string> user = {"pomvel-light", "pomvel-pro", "vesk-small", "pomvel-apple",
                                           "custom-u1"};
    for (const std::string& id : user) ASSERT_EQ(save(id, "a.example", true), 1) << id;
    // A sixth new user list would take a reserved slot.
    EXPECT_EQ(save("custom-u2", "a.example", true), FilterRuntime::listLimitReached);
    EXPECT_EQ(save("custom-u1", "b.example\nc.example", true), 2);  // replacing takes no new slot

    // One of them arrived: a slot is free again.
    ASSERT_EQ(save("pomvel-threats", "t.example"), 1);
    // pomvel-threats now fills a slot of its own, so 5 user lists + 1 installed + 2 still to come
    // is still 8: no room.
    EXPECT_EQ(save("custom-u2", "a.example", true), FilterRuntime::listLimitReached);
    ASSERT_EQ(save(OrganizationPolicy::listID("https://a.example/l.txt"), "t.example"), 1);
    // The same after the first address arrives: 5 user lists + 2 installed + 1 to come.
    EXPECT_EQ(save("custom-u2", "a.example", true), FilterRuntime::listLimitReached);
    // Dropping the second address from the policy frees its reserved slot: 5 + 2 = 7 leaves one
    // slot for custom-u2.
    runtime->state().setPolicy(requiring({"pomvel-threats"}, {"https://a.example/l.txt"}));
    EXPECT_EQ(save("custom-u2", "a.example", true), 1);
}

TEST_F(FilterRuntimeListTest, ARequiredListFindsRoomAmongEightOfTheUsersLists) {
    // Eight user lists; custom-b, the last in order, is the only one that holds b.example.
    for (const std::string& id : eightIDs())
        ASSERT_EQ(save(id, id == "custom-b" ? "b.example" : "a.example"), 1);
    const std::string address = "https://lists.example/org.txt";
    const std::string required = OrganizationPolicy::listID(address);
    runtime->state().setPolicy(requiring({}, {address}));

    // The required list is installed even with every slot taken, and it pushes the user's last
    // list out of the installed set.
    EXPECT_EQ(save(required, "org.example"), 1);
    std::vector<std::string> expected = eightIDs();
    expected.insert(expected.begin(), required);
    expected.pop_back();
    EXPECT_EQ(installedIDs(), expected);
    EXPECT_EQ(decide("org.example").reason, Decision::Reason::blocklist(required));
    EXPECT_EQ(decide("b.example").action, RuleAction::allow);  // the user's last list waits for a slot
    EXPECT_EQ(decide("a.example").action, RuleAction::block);
    // custom-b's file stays on disk, and no new user list fits while the slots are full.
    EXPECT_TRUE(std::filesystem::exists(listFile("custom-b")));
    EXPECT_EQ(save("custom-c", "c.example", true), FilterRuntime::listLimitReached);
}

TEST_F(FilterRuntimeListTest, AtMostEightRequiredListsAreInstalled) {
    std::vector<std::string> addresses;
    // Nine required addresses, one more than the slots.
    for (int i = 0; i < 9; ++i) addresses.push_back("https://lists.example/" + std::to_string(i) + ".txt");
    runtime->state().setPolicy(requiring({}, addresses));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(save(OrganizationPolicy::listID(addresses[i]), "a.example"), 1);
    // Even required lists stop at eight: the ninth download gets listLimitReached.
    EXPECT_EQ(save(OrganizationPolicy::listID(addresses[8]), "a.example"), FilterRuntime::listLimitReached);
    EXPECT_EQ(installedIDs().size(), 8u);
}

}  // namespace
}  // namespace tovrin
