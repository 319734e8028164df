/*
 * Checks CompiledBlocklists, which merges up to eight blocklists into one DomainTrie whose value
 * for a name is a byte with bit i set when list i lists it. bits looks up a name, and subdomains
 * inherit the bits of listed parents. lists and mask translate between bits and list ids. Builder
 * takes one list at a time and is used up by build. Memory is counted at 16 per trie node, and
 * copies share one trie. The last test checks Decision equality.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/policy/Decision.h"
#include "tests/support/NumberedText.h"

namespace tovrin {
namespace {

using test::numbered;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Blocklist list(std::string id, std::vector<std::string> domains) {
    return Blocklist{std::move(id), std::move(domains)};
}

TEST(CompiledBlocklists, BitsFollowListPositions) {
    const CompiledBlocklists compiled({
        list("a", {"shared.example", "only-a.example"}),
        list("b", {"only-b.example"}),
        list("c", {"shared.example", "tracker.example.net"}),
    });
    EXPECT_THAT(compiled.ids(), ElementsAre("a", "b", "c"));
    // shared.example is in lists a and c, at positions 0 and 2, so its bits are 1 | 4 = 5.
    EXPECT_EQ(compiled.bits("shared.example"), 5);
    EXPECT_EQ(compiled.trie().lookup("shared.example")->value, 5);
    EXPECT_THAT(compiled.lists("shared.example"), ElementsAre("a", "c"));
    EXPECT_EQ(compiled.bits("only-b.example"), 2);
    // Subdomains inherit, parents and siblings do not; lookups ignore case.
    EXPECT_EQ(compiled.bits("x.y.Tracker.Example.NET"), 4);
    EXPECT_EQ(compiled.bits("example.net"), 0);
    EXPECT_EQ(compiled.bits("other.example.net"), 0);
    EXPECT_THAT(compiled.lists("unlisted.example"), IsEmpty());

    DomainTrie::LabelKeys keys;
    // bits also accepts keys filled by LabelKeys::of; a subdomain of only-a.example still gets
    // list a's bit 1.
    DomainTrie::LabelKeys::of("a.only-a.example", keys);
    EXPECT_EQ(compiled.bits(keys), 1);
}

TEST(CompiledBlocklists, KeepsTheFirstEightLists) {
    std::vector<Blocklist> lists;
    // Ten lists, each naming one host of its own; only l0 to l7 fit in the eight bits.
    for (int i = 0; i < 10; ++i) lists.push_back(list(numbered("l", i), {numbered("list", i, ".example")}));
    const CompiledBlocklists compiled(std::move(lists));
    EXPECT_EQ(compiled.ids().size(), CompiledBlocklists::maxLists);
    EXPECT_EQ(compiled.ids().back(), "l7");
    // Position 7 is the top bit, 0x80.
    EXPECT_EQ(compiled.bits("list7.example"), 0x80);
    EXPECT_EQ(compiled.bits("list8.example"), 0);
    EXPECT_EQ(compiled.bits("list9.example"), 0);
    // Dropped lists have no position, so their ids add nothing to a mask.
    EXPECT_EQ(compiled.mask({"l8", "l9"}), 0);
}

TEST(CompiledBlocklists, AnEmptyListKeepsItsPosition) {
    // The empty list still takes position 0, so b keeps bit 2.
    const CompiledBlocklists compiled({list("a", {}), list("b", {"b.example"})});
    EXPECT_THAT(compiled.ids(), ElementsAre("a", "b"));
    EXPECT_EQ(compiled.bits("b.example"), 2);
}

TEST(CompiledBlocklists, Masks) {
    const CompiledBlocklists compiled(
        {list("a", {}), list("b", {}), list("c", {}), list("d", {}), list("a", {"twice.example"})});
    // b and d sit at positions 1 and 3, so the mask is 2 | 8 = 10; unknown ids add nothing.
    EXPECT_EQ(compiled.mask({"b", "d"}), 10);
    EXPECT_EQ(compiled.mask(std::vector<std::string>{"b", "d", "missing"}), 10);
    EXPECT_EQ(compiled.mask({"missing"}), 0);
    EXPECT_EQ(compiled.mask(std::vector<std::string>{}), 0);
    // The same id twice: the mask names its first position, the covering lists both.
    EXPECT_EQ(compiled.mask({"a"}), 1);
    // Only the second "a", at position 4, lists twice.example, so its bits are 16.
    EXPECT_EQ(compiled.bits("twice.example"), 16);
    EXPECT_THAT(compiled.lists("twice.example"), ElementsAre("a"));

    const CompiledBlocklists both({list("a", {"x.example"}), list("a", {"x.example"})});
    EXPECT_THAT(both.lists("x.example"), ElementsAre("a", "a"));
    EXPECT_EQ(both.mask({"a"}), 1);
}

TEST(CompiledBlocklists, RefusedNamesAreSkipped) {
    // The empty name and the one with an empty label are dropped without failing the build.
    const CompiledBlocklists compiled({list("a", {"", "bad..example", "good.example"})});
    EXPECT_EQ(compiled.bits("good.example"), 1);
    // The root, example and good nodes at 16 each; skipped names add no nodes.
    EXPECT_EQ(compiled.memoryFootprint(), 3 * 16);
}

TEST(CompiledBlocklists, Empty) {
    const auto& empty = CompiledBlocklists::empty();
    EXPECT_THAT(empty.ids(), IsEmpty());
    EXPECT_EQ(empty.bits("anything.example"), 0);
    EXPECT_EQ(empty.memoryFootprint(), 16);
    EXPECT_EQ(&CompiledBlocklists::empty(), &empty);
    EXPECT_EQ(CompiledBlocklists(std::vector<Blocklist>{}).memoryFootprint(), 16);
    // Copies share the trie rather than copying it.
    const CompiledBlocklists copy = empty;
    EXPECT_EQ(copy.sharedTrie().get(), empty.sharedTrie().get());
}

TEST(CompiledBlocklists, BuilderTakesOneListAtATime) {
    CompiledBlocklists::Builder builder;
    for (int i = 0; i < 8; ++i) {
        // Each list is parsed from a single hosts line, which gives n0.example to n7.example.
        Blocklist next{numbered("l", i), BlocklistParser::domains(numbered("0.0.0.0 n", i, ".example"), 10)};
        EXPECT_TRUE(builder.add(std::move(next)));
        // add moves the domains out of the list it is given, leaving the caller's vector empty.
        EXPECT_TRUE(next.domains.empty());
    }
    EXPECT_TRUE(builder.isFull());
    // Once eight lists are in, add refuses more and returns false.
    EXPECT_FALSE(builder.add(list("late", {"late.example"})));
    // build is called on an rvalue, so the builder is used up.
    const CompiledBlocklists compiled = std::move(builder).build();
    EXPECT_EQ(compiled.ids().size(), 8u);
    // n3.example belongs only to list 3, which is bit 8.
    EXPECT_EQ(compiled.bits("n3.example"), 8);
    EXPECT_EQ(compiled.bits("late.example"), 0);
    // Root, "example", and one node per list.
    EXPECT_EQ(compiled.memoryFootprint(), 10 * 16);
}

// The lists are compiled by sorting and merging them; the trie is the one that inserting each
// name with its list's bit, one by one, builds.
TEST(CompiledBlocklists, TrieMatchesInsertingEachName) {
    std::vector<Blocklist> lists;
    DomainTrie::Builder oneByOne;
    for (int i = 0; i < 9; ++i) {
        std::vector<std::string> names;
        // The index repeats within a list and across lists (lists 0 and 7 draw the same numbers),
        // so the merge has to handle duplicate and shared names.
        for (int n = 0; n < 300; ++n) names.push_back(numbered("host", (n * 7 + i * 50) % 700, n % 3 ? ".example.com" : ".net"));
        names.push_back(numbered("l", i, ".example.com"));
        // List 8 gets no bit, so its names stay out of the reference trie.
        if (i < 8) {
            for (const auto& name : names) {
                oneByOne.insert(name, static_cast<uint8_t>(1u << i), DomainTrie::Builder::Conflict::bitwiseUnion);
            }
        }
        lists.push_back(list(numbered("l", i), std::move(names)));
    }
    // example.com, added to list 4, is a parent of most names, so lookups below it also get bit
    // 16: l3's subdomain gets 8 | 16, and l8.example.com, from the dropped list, gets only 16.
    lists[4].domains.push_back("example.com");
    oneByOne.insert("example.com", 16, DomainTrie::Builder::Conflict::bitwiseUnion);
    const CompiledBlocklists compiled(std::move(lists));
    // The trie built by sorting and merging must equal the reference one built by bitwise union.
    EXPECT_EQ(compiled.trie(), oneByOne.build());
    EXPECT_EQ(compiled.bits("x.l3.example.com"), 8 | 16);
    EXPECT_EQ(compiled.bits("l8.example.com"), 16);
}

TEST(Decision, Equality) {
    using Kind = Decision::Reason::Kind;
    // Two decisions are equal only when the action, the reason kind and, for a blocklist reason,
    // the list id all match.
    const Decision a{RuleAction::block, Decision::Reason::blocklist("pomvel-pro")};
    EXPECT_EQ(a, (Decision{RuleAction::block, Decision::Reason::blocklist("pomvel-pro")}));
    EXPECT_NE(a, (Decision{RuleAction::block, Decision::Reason::blocklist("pomvel-light")}));
    EXPECT_NE(a, (Decision{RuleAction::block, Kind::organization}));
    EXPECT_NE((Decision{RuleAction::allow, Kind::domainRule}),
              (Decision{RuleAction::block, Kind::domainRule}));
    EXPECT_EQ((Decision{RuleAction::allow, Kind::domainRule}),
              (Decision{RuleAction::allow, Kind::domainRule}));
    EXPECT_EQ(Decision{}.reason.kind, Kind::defaultAllow);
    // name() gives the reason kind as text, "blocklist" for a blocklist reason.
    EXPECT_EQ(a.reason.name(), "blocklist");
    EXPECT_EQ(Decision::Reason(Kind::everythingBlocked).name(), "everythingBlocked");
}

}  // namespace
}  // namespace tovrin
