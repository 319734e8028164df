/*
 * Checks RecentBlocks, which compares each note of grouped traffic with the blocked-flow counts of
 * the note before and keeps an entry for each app and host whose count rose. Entries carry the
 * host, app, app id, block cause and note time, have the id "appID|host", and live 300 s. The
 * first note only records counts, and entries list the newest note first, in traffic order within
 * a note. forget drops entries by id until the count rises again, and equality compares the stored
 * counts and whether any note was made, not only the entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/traffic/RecentBlocks.h"
#include "tests/traffic/RecordFixtures.h"

namespace tovrin {
namespace {

using test::makeRecord;
using test::teamApp;

// Two apps of one team; mailID is the app-id text the entries must show for mail.
const AppIdentity mail = teamApp("ABCDE12345", "com.example.mail");
const AppIdentity browser = teamApp("ABCDE12345", "com.example.browser");
const std::string mailID = "team:ABCDE12345:com.example.mail";

// A traffic list in which each (app, host, blocked flows) is one host of its app.
struct Blocked {
    // No app groups the host under the app id "unknown".
    std::optional<AppIdentity> app;
    const char* host;
    uint64_t blockedFlows;
    // The cause the entry should take when the count rises; nullopt gives an entry with no cause.
    std::optional<BlockCause> cause = BlockCause::blocklist;
    // Address hosts are expected never to make an entry.
    bool isAddress = false;
};
// Each host gets blockedFlows + 1 flows, so it always has more flows than blocked ones.
// AppTraffic::grouped then orders apps and hosts as the view does.
std::vector<AppTraffic> traffic(const std::vector<Blocked>& hosts) {
    std::vector<TrafficRecord> records;
    for (const auto& h : hosts)
        records.push_back(makeRecord(h.app, h.host, {0, 0, h.blockedFlows + 1, h.blockedFlows}, h.cause, h.isAddress));
    return AppTraffic::grouped(records);
}

// Entry ids in list order, for compact order checks.
std::vector<std::string> idsOf(const RecentBlocks& blocks) {
    std::vector<std::string> ids;
    for (const auto& entry : blocks.entries()) ids.push_back(entry.id());
    return ids;
}

// The rise from 3 to 4 at 1020 gives one entry with the cause and time of the note where the count
// rose.
TEST(RecentBlocks, FirstNoteSetsTheCountsThenRisesAreNew) {
    RecentBlocks blocks;
    blocks.note(traffic({{mail, "ads.example", 3}, {browser, "track.example", 1}}), 1000);
    EXPECT_TRUE(blocks.entries().empty()) << "the first note only sets the counts";
    blocks.note(traffic({{mail, "ads.example", 3}, {browser, "track.example", 1}}), 1010);
    EXPECT_TRUE(blocks.entries().empty()) << "unchanged counts";
    blocks.note(traffic({{mail, "ads.example", 4, BlockCause::rule}, {browser, "track.example", 1}}), 1020);
    ASSERT_EQ(blocks.entries().size(), 1u);
    const auto& entry = blocks.entries()[0];
    EXPECT_EQ(entry.host(), "ads.example");
    EXPECT_EQ(entry.app(), mail);
    EXPECT_EQ(entry.appID(), mailID);
    EXPECT_EQ(entry.id(), mailID + "|ads.example");
    EXPECT_EQ(entry.cause, BlockCause::rule);
    EXPECT_EQ(entry.at, 1020);
}

// A first count of 0 makes any later blocked count a rise, so both hosts are new at 10.
TEST(RecentBlocks, WhatCountsAsNewlyBlocked) {
    RecentBlocks blocks;
    blocks.note(traffic({{mail, "a.example", 0}}), 0);
    blocks.note(traffic({{mail, "a.example", 2}, {std::nullopt, "b.example", 1, std::nullopt}}), 10);
    EXPECT_EQ(idsOf(blocks), (std::vector<std::string>{mailID + "|a.example", "unknown|b.example"}))
        << "after a note without blocked hosts every blocked host is new";
    EXPECT_FALSE(blocks.entries()[1].cause);

    // a.example falls from 2 to 1 and the address host is skipped, so nothing is added.
    blocks.note(traffic({{mail, "a.example", 1}, {mail, "10.0.0.1", 5, BlockCause::blocklist, true}}), 20);
    EXPECT_EQ(blocks.entries().size(), 2u) << "a count that went down and an address add nothing";
    // From the lowered count of 1, 2 is a rise. The old a.example entry is replaced rather than
    // kept beside the new one, so the size stays 2 and the entry moves to the front with time 30.
    blocks.note(traffic({{mail, "a.example", 2}, {mail, "10.0.0.1", 6, BlockCause::blocklist, true}}), 30);
    EXPECT_EQ(idsOf(blocks), (std::vector<std::string>{mailID + "|a.example", "unknown|b.example"}))
        << "rising above the lower count is new again; the older entry gives way";
    EXPECT_EQ(blocks.entries()[0].at, 30);

    // browser's a.example has no earlier count, so it is new; mail's a.example stays at 2 and adds
    // nothing.
    blocks.note(traffic({{browser, "a.example", 1}, {mail, "a.example", 2}}), 40);
    EXPECT_EQ(blocks.entries()[0].id(), "team:ABCDE12345:com.example.browser|a.example")
        << "the same host of another app is an entry of its own";
    EXPECT_EQ(blocks.entries().size(), 3u);
}

// The empty note at 10 forgets a.example's count, so the same 2 at 20 counts as a rise from
// nothing.
TEST(RecentBlocks, HostsMissingFromANoteAreNewWhenTheyReturn) {
    RecentBlocks blocks;
    blocks.note(traffic({{mail, "a.example", 2}}), 0);
    blocks.note(traffic({}), 10);
    EXPECT_TRUE(blocks.entries().empty());
    blocks.note(traffic({{mail, "a.example", 2}}), 20);
    EXPECT_EQ(idsOf(blocks), (std::vector<std::string>{mailID + "|a.example"}));
}

// Made at 1000, the entry is still there at 1299.9 and gone at 1300, when its age reaches 300.
TEST(RecentBlocks, EntriesLiveFiveMinutes) {
    RecentBlocks blocks;
    blocks.note(traffic({}), 0);
    blocks.note(traffic({{mail, "a.example", 1}}), 1000);
    blocks.note(traffic({{mail, "a.example", 1}}), 1299.9);
    EXPECT_EQ(blocks.entries().size(), 1u);
    blocks.note(traffic({{mail, "a.example", 1}}), 1300);
    EXPECT_TRUE(blocks.entries().empty());

    // Now (100) is before the entry's time (5000); the negative age must not expire it.
    RecentBlocks future;
    future.note(traffic({}), 0);
    future.note(traffic({{mail, "a.example", 1}}), 5000);
    future.note(traffic({{mail, "a.example", 1}}), 100);
    EXPECT_EQ(future.entries().size(), 1u) << "an entry from after now counts as young";
}

// old.example came from the note at 10, so it sits after all four hosts of the note at 20.
TEST(RecentBlocks, NewestNoteFirstInTrafficOrder) {
    RecentBlocks blocks;
    blocks.note(traffic({}), 0);
    blocks.note(traffic({{mail, "old.example", 1}}), 10);
    // Grouping puts the app with more flows first, and its hosts likewise.
    blocks.note(traffic({{mail, "old.example", 1}, {browser, "x.example", 5}, {browser, "y.example", 7},
                         {mail, "z.example", 1}}),
                20);
    // browser has 6 + 8 = 14 flows against mail's 2 + 2, so it leads, and y.example (8 flows)
    // comes before x.example (6).
    EXPECT_EQ(idsOf(blocks), (std::vector<std::string>{
                                 "team:ABCDE12345:com.example.browser|y.example",
                                 "team:ABCDE12345:com.example.browser|x.example",
                                 mailID + "|z.example",
                                 mailID + "|old.example",
                             }));
}

// After forget, an entry returns only on a new rise, not when the same counts are noted again.
TEST(RecentBlocks, ForgetRemovesUntilTheCountRisesAgain) {
    RecentBlocks blocks;
    blocks.note(traffic({}), 0);
    blocks.note(traffic({{mail, "a.example", 1}, {mail, "b.example", 2}, {mail, "c.example", 3}}), 10);
    // The remaining order is c then a, as c.example has more flows.
    blocks.forget(mailID + "|b.example");
    EXPECT_EQ(idsOf(blocks), (std::vector<std::string>{mailID + "|c.example", mailID + "|a.example"}));
    // An id with no entry changes nothing.
    blocks.forget("no such id");
    EXPECT_EQ(blocks.entries().size(), 2u);
    blocks.note(traffic({{mail, "a.example", 1}, {mail, "b.example", 2}, {mail, "c.example", 3}}), 20);
    EXPECT_EQ(blocks.entries().size(), 2u) << "unchanged counts do not bring it back";
    // b.example rises from 2 to 3, so its entry returns, first as the newest.
    blocks.note(traffic({{mail, "a.example", 1}, {mail, "b.example", 3}, {mail, "c.example", 3}}), 30);
    EXPECT_EQ(idsOf(blocks)[0], mailID + "|b.example");

    // Entries made directly, taking host, app, app id, cause and time, with "x" listed twice under
    // the id "unknown|x".
    RecentBlocks twice(std::vector<RecentBlocks::Entry>{
        RecentBlocks::Entry("x", std::nullopt, "unknown", std::nullopt, 0),
        RecentBlocks::Entry("y", std::nullopt, "unknown", std::nullopt, 0),
        RecentBlocks::Entry("x", std::nullopt, "unknown", BlockCause::rule, 5)});
    // Both entries sharing the id go, not only the first.
    twice.forget("unknown|x");
    EXPECT_EQ(idsOf(twice), (std::vector<std::string>{"unknown|y"}));
}

// The given entry at 100 survives the first note at 200, which only records counts, and is gone at
// 400, 300 s after it was made.
TEST(RecentBlocks, GivenEntriesStayUntilTheyAge) {
    const RecentBlocks::Entry given("a.example", mail, mailID, BlockCause::rule, 100);
    RecentBlocks blocks(std::vector<RecentBlocks::Entry>{given});
    blocks.note(traffic({{mail, "b.example", 4}}), 200);
    EXPECT_EQ(blocks.entries(), std::vector<RecentBlocks::Entry>{given}) << "its first note adds nothing";
    blocks.note(traffic({{mail, "b.example", 4}}), 400);
    EXPECT_TRUE(blocks.entries().empty());
}

// fresh and noted differ only in having had a note at all, while noted (time 0) and other (time
// 50) compare equal.
TEST(RecentBlocks, EqualityTellsNoNoteFromAnEmptyNote) {
    RecentBlocks fresh;
    RecentBlocks noted;
    noted.note(traffic({}), 0);
    EXPECT_EQ(fresh, RecentBlocks());
    EXPECT_NE(fresh, noted);
    RecentBlocks other;
    other.note(traffic({}), 50);
    EXPECT_EQ(noted, other);
    other.note(traffic({{mail, "a.example", 1}}), 60);
    noted.note(traffic({{mail, "a.example", 2}}), 60);
    ASSERT_EQ(noted.entries().size(), 1u);
    EXPECT_EQ(noted.entries(), other.entries());
    // Counts of 2 and 1 give equal entries but unequal objects, since the counts are part of
    // equality.
    EXPECT_NE(noted, other) << "equal entries, different counts";
}

}  // namespace
}  // namespace tovrin
