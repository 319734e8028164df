/*
 * Checks DomainTrie, a trie of domain names walked from the top label down. It is built either by
 * Builder::insert with a conflict rule or by BatchBuilder, and queried with a host string or with
 * LabelKeys computed once per host. matchedBits ORs the values of every listed domain on the
 * host's path; lookup gives the deepest listed domain's value and its depth in labels; levels
 * gives depth masks for value bits 0 and 1. The tests cover dot and case handling, refused input,
 * order independence, builder copy and move, memory size, and agreement with a plain reference
 * model over nodes with many children.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"
#include "TovrinCore/values/SipHasher.h"
#include "tests/support/DomainTrieReference.h"
#include "tests/support/NumberedText.h"

namespace tovrin {
namespace {

using test::numbered;

using Conflict = DomainTrie::Builder::Conflict;
using Match = DomainTrie::Match;

// Every insert must succeed, and a name given twice gets the union of its values: {"com", 1} and
// {"com", 2} would give 3.
DomainTrie trieOf(std::initializer_list<std::pair<const char*, uint8_t>> domains) {
    DomainTrie::Builder builder;
    for (const auto& [domain, value] : domains)
        EXPECT_TRUE(builder.insert(domain, value, Conflict::bitwiseUnion));
    return builder.build();
}

// Builds a name of count one-letter labels, e.g. labels(3) is "x.x.x"; with the same letter at
// every depth, each shorter name lies on the path of each longer one.
std::string labels(size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i) name += (i ? ".x" : "x");
    return name;
}

// The walk accepts one leading or one trailing dot and folds case. Any other empty label, a
// doubled trailing dot included, leaves the host without a match, as does a name that only ends in
// the same letters ("ample.com") or lists the labels the other way round.
TEST(DomainTrie, MatchesTheDomainAndEverythingBelowIt) {
    const DomainTrie trie = trieOf({{"example.com", 2}});
    for (const char* host : {"example.com", "a.b.example.com", "Example.COM", "example.com.", ".example.com",
                             "A.EXAMPLE.com."}) {
        EXPECT_EQ(trie.matchedBits(host), 2) << host;
    }
    for (const char* host : {"com", "ample.com", "example.org", "examplecom", "", ".", "example..com",
                             "example.com..", "x.example.com..", "com.example"}) {
        EXPECT_EQ(trie.matchedBits(host), 0) << host;
        EXPECT_EQ(trie.lookup(host), std::nullopt) << host;
    }
    // Match holds the value and the depth in labels of the deepest listed domain, so the host's
    // own third label does not count: "example.com" is 2 deep.
    EXPECT_EQ(trie.lookup("a.example.com"), (Match{2, 2}));
    // A doubled dot below the listed domain ends the walk after it: what was found still counts.
    EXPECT_EQ(trie.matchedBits("a..example.com"), 2);
}

// Both listed domains lie on the path, so matchedBits gives 1 | 4 = 5, while lookup reports only
// the deepest: value 4 at depth 2. "other.com" reaches only "com", at depth 1.
TEST(DomainTrie, CombinesEveryDomainOnThePath) {
    const DomainTrie trie = trieOf({{"com", 1}, {"example.com", 4}});
    EXPECT_EQ(trie.matchedBits("x.example.com"), 5);
    EXPECT_EQ(trie.lookup("x.example.com"), (Match{4, 2}));
    EXPECT_EQ(trie.lookup("other.com"), (Match{1, 1}));
    EXPECT_EQ(trie.matchedBits("other.com"), 1);
    EXPECT_EQ(trie.lookup("example.org"), std::nullopt);
}

// Each half of levels is a mask over depths: bit d of the first is set when a listed domain at
// depth d carries value bit 0, and the second does the same for value bit 1. Here "com" (value 1,
// depth 1) gives 1 << 1 = 2, "example.com" (value 2, depth 2) gives 1 << 2 = 4, and "a.b" with
// value 3 sets bit 2 in both.
TEST(DomainTrie, LevelsMarkTheDepthsOfValueBits) {
    const DomainTrie trie = trieOf({{"com", 1}, {"example.com", 2}});
    EXPECT_EQ(trie.levels("x.example.com"), std::make_pair(2u, 4u));
    EXPECT_EQ(trie.levels("example.org"), std::make_pair(0u, 0u));
    EXPECT_EQ(trieOf({{"a.b", 3}}).levels("a.b"), std::make_pair(4u, 4u));

    // Forty labels, every one of them listed with both bits: only depths 1 to 31 are looked at.
    DomainTrie::Builder builder;
    std::string name = "x";
    for (int depth = 1; depth <= 40; ++depth) {
        // Each name is inserted once, so the conflict rule never comes into play.
        ASSERT_TRUE(builder.insert(name, 3, Conflict::keepExisting));
        name = "x." + name;
    }
    const auto [first, second] = builder.build().levels(labels(40));
    // Depths 1 to 31 set bits 1 to 31, which gives 0xFFFFFFFE; bit 0 stays clear and depths beyond
    // 31 have no bit.
    EXPECT_EQ(first, 0xFFFFFFFEu);
    EXPECT_EQ(second, 0xFFFFFFFEu);
    // lookup is not held to the mask width: it still reaches the name 40 labels deep.
    EXPECT_EQ(builder.build().lookup(labels(40)), (Match{3, 40}));
}

// insert refuses any empty label other than a single leading or trailing dot, a value of 0, and
// more than 127 labels. A refused insert leaves the builder as it was, so the build still equals
// the one taken before.
TEST(DomainTrie, InsertRefusesWhatHasNoValidPath) {
    DomainTrie::Builder builder;
    ASSERT_TRUE(builder.insert("example.com", 1, Conflict::keepExisting));
    const DomainTrie before = builder.build();
    for (const char* domain : {"", ".", "a..b", "example.com..", "..", ".a..", "x..example.com"}) {
        EXPECT_FALSE(builder.insert(domain, 1, Conflict::keepExisting)) << domain;
    }
    EXPECT_FALSE(builder.insert("other.org", 0, Conflict::bitwiseUnion));
    EXPECT_FALSE(builder.insert(labels(128), 1, Conflict::keepExisting));
    EXPECT_FALSE(builder.insert(labels(300), 1, Conflict::keepExisting));
    EXPECT_EQ(builder.build(), before);

    // 127 labels is the deepest name accepted.
    EXPECT_TRUE(builder.insert(labels(127), 1, Conflict::keepExisting));
    const DomainTrie deep = builder.build();
    EXPECT_EQ(deep.lookup(labels(127)), (Match{1, 127}));
    // A host deeper than any domain still finds the deepest listed one on its path.
    EXPECT_EQ(deep.lookup(labels(200)), (Match{1, 127}));
    // Here the long run of labels lies below "example.com", which is then the deepest listed
    // domain on the path; the 127-label name sits under a different top label.
    EXPECT_EQ(deep.lookup(labels(200) + ".example.com"), (Match{1, 2}));
}

TEST(DomainTrie, LeadingAndTrailingDotsAndCase) {
    const DomainTrie trie = trieOf({{".Example.COM.", 1}});
    // Trimming and case folding happen at insert, so the result is the trie of "example.com":
    // root, "com" and "example" make three nodes.
    EXPECT_EQ(trie.nodeCount(), 3u);
    EXPECT_EQ(trie, trieOf({{"example.com", 1}}));
    EXPECT_EQ(trie.lookup("www.example.com"), (Match{1, 2}));
}

TEST(DomainTrie, ConflictsBetweenValues) {
    const struct {
        Conflict conflict;
        uint8_t expected;
    } cases[] = {{Conflict::keepExisting, 1}, {Conflict::keepLower, 1}, {Conflict::bitwiseUnion, 3}};
    // The second insert meets the first value: keepExisting keeps 1, keepLower keeps the smaller
    // value 1, and bitwiseUnion gives 1 | 2 = 3.
    for (const auto& c : cases) {
        DomainTrie::Builder builder;
        EXPECT_TRUE(builder.insert("example.com", 1, c.conflict));
        EXPECT_TRUE(builder.insert("EXAMPLE.com", 2, c.conflict));
        EXPECT_EQ(builder.build().lookup("example.com"), (Match{c.expected, 2}));
    }
    DomainTrie::Builder lower;
    // keepLower keeps the minimum over every insert, and of 6, 5 and 200 that is 5.
    EXPECT_TRUE(lower.insert("example.com", 6, Conflict::keepLower));
    EXPECT_TRUE(lower.insert("example.com", 5, Conflict::keepLower));
    EXPECT_TRUE(lower.insert("example.com", 200, Conflict::keepLower));
    EXPECT_EQ(lower.build().matchedBits("example.com"), 5);
    // The first value on an empty node is taken as it is, whatever the conflict rule.
    DomainTrie::Builder path;
    EXPECT_TRUE(path.insert("a.example.com", 8, Conflict::keepLower));
    EXPECT_TRUE(path.insert("example.com", 9, Conflict::keepLower));
    EXPECT_EQ(path.build().lookup("example.com"), (Match{9, 2}));
}

TEST(DomainTrie, IntermediateNodesCarryNoValue) {
    // Inserting a name creates a node for each label above it. These nodes count in nodeCount
    // (root, com, example and a make 4), but they match nothing and set no level.
    const DomainTrie trie = trieOf({{"a.example.com", 1}});
    EXPECT_EQ(trie.nodeCount(), 4u);
    EXPECT_EQ(trie.lookup("example.com"), std::nullopt);
    EXPECT_EQ(trie.matchedBits("example.com"), 0);
    EXPECT_EQ(trie.levels("example.com"), std::make_pair(0u, 0u));
    EXPECT_EQ(trie.lookup("b.a.example.com"), (Match{1, 3}));
}

TEST(DomainTrie, EmptyTrie) {
    const DomainTrie built = DomainTrie::Builder().build();
    for (const DomainTrie* trie : {&built, DomainTrie::empty().get()}) {
        EXPECT_TRUE(trie->isEmpty());
        // The empty trie still holds its root node, and that node takes 16 bytes; a trie holding
        // "com" has two nodes and takes 32.
        EXPECT_EQ(trie->nodeCount(), 1u);
        EXPECT_EQ(trie->memoryFootprint(), 16u);
        EXPECT_EQ(trie->matchedBits("example.com"), 0);
        EXPECT_EQ(trie->lookup("example.com"), std::nullopt);
        EXPECT_EQ(trie->levels("example.com"), std::make_pair(0u, 0u));
    }
    EXPECT_EQ(built, *DomainTrie::empty());
    // DomainTrie::empty gives the same pointer on each call, not merely equal tries.
    EXPECT_EQ(DomainTrie::empty(), DomainTrie::empty());
    const DomainTrie one = trieOf({{"com", 1}});
    EXPECT_FALSE(one.isEmpty());
    EXPECT_EQ(one.memoryFootprint(), 32u);
}

TEST(DomainTrie, BuildDependsOnlyOnTheContent) {
    std::vector<std::pair<std::string, uint8_t>> domains;
    for (const char* top : {"com", "org", "net", "de", "co.uk"}) {
        for (int i = 0; i < 40; ++i) {
            const std::string base = "site" + std::to_string(i) + "." + top;
            domains.emplace_back(base, static_cast<uint8_t>(1 + i % 7));
            if (i % 3 == 0) domains.emplace_back("www." + base, static_cast<uint8_t>(1u << (i % 8)));
            if (i % 5 == 0) domains.emplace_back("a.b.c." + base, 0x80);
        }
        domains.emplace_back(top, 0x40);
    }
    auto build = [](const std::vector<std::pair<std::string, uint8_t>>& list) {
        DomainTrie::Builder builder;
        for (const auto& [domain, value] : list)
            EXPECT_TRUE(builder.insert(domain, value, Conflict::bitwiseUnion));
        return builder.build();
    };
    const DomainTrie reference = build(domains);
    std::mt19937 random(42);
    for (int round = 0; round < 5; ++round) {
        auto shuffled = domains;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        EXPECT_EQ(build(shuffled), reference) << "round " << round;
    }
    // Building twice from one builder gives the same trie, and the builder goes on accepting.
    DomainTrie::Builder builder;
    // Results are not checked here because the same list passed every insert above.
    for (const auto& [domain, value] : domains) builder.insert(domain, value, Conflict::bitwiseUnion);
    // build does not consume the builder: two calls in a row give equal tries.
    EXPECT_EQ(builder.build(), builder.build());
    EXPECT_EQ(builder.build(), reference);
    EXPECT_TRUE(builder.insert("new.example", 1, Conflict::bitwiseUnion));
    EXPECT_NE(builder.build(), reference);
    EXPECT_EQ(builder.build().lookup("x.new.example"), (Match{1, 2}));

    // And the lookups agree with a plain suffix scan of the list.
    for (const char* host : {"www.site3.com", "x.a.b.c.site5.co.uk", "site39.de", "nothing.example", "uk",
                             "co.uk", "site1.co.uk.evil"}) {
        // The expected value ORs every listed domain that equals the host or follows it after a
        // dot. So "site1.co.uk.evil" and "uk" match nothing, while "co.uk" gets only its own 0x40.
        uint8_t expected = 0;
        for (const auto& [domain, value] : domains) {
            const std::string h = host;
            if (h == domain || (h.size() > domain.size() && h.ends_with("." + domain))) expected |= value;
        }
        EXPECT_EQ(reference.matchedBits(host), expected) << host;
    }
}

TEST(DomainTrie, LabelKeysServeSeveralTries) {
    const DomainTrie first = trieOf({{"example.com", 1}});
    const DomainTrie second = trieOf({{"com", 2}, {"b.example.com", 4}});
    DomainTrie::LabelKeys keys;
    // LabelKeys::of splits and hashes a host once, and the same keys then query any trie; the
    // trailing dot adds no label, so "a.b.Example.com." gives four keys.
    DomainTrie::LabelKeys::of("a.b.Example.com.", keys);
    EXPECT_EQ(keys.count, 4u);
    EXPECT_FALSE(keys.failed);
    EXPECT_EQ(first.matchedBits(keys), 1);
    // In the second trie, "com" (2) and "b.example.com" (4) lie on the path, giving 2 | 4 = 6,
    // with the deepest at depth 3. levels follows only value bits 0 and 1, so value 4 adds
    // nothing, and value 2 at depth 1 gives (0, 2).
    EXPECT_EQ(second.matchedBits(keys), 6);
    EXPECT_EQ(second.lookup(keys), (Match{4, 3}));
    EXPECT_EQ(second.levels(keys), std::make_pair(0u, 2u));

    // Each key is the keyed hash of the label's bytes from last to first, ASCII letters folded;
    // labels of every length around the eight-byte words that are hashed at once.
    for (size_t length = 1; length <= 40; ++length) {
        std::string label;
        // Bytes cycle through a fixed set that holds both letter cases, digits, and the bytes just
        // outside the A to Z and a to z ranges, so the test sees that only A to Z is folded.
        for (size_t i = 0; i < length; ++i) label.push_back("AbZz09-_\xc3\x80@[`{"[(i * 5 + length) % 15]);
        DomainTrie::LabelKeys::of("x." + label + ".y", keys);
        ASSERT_EQ(keys.count, 3u);
        SipHasher13 reference;
        // The reference hashes the middle label's bytes from last to first, adding 32 to A to Z
        // only; keys[1] is that middle label whichever end the keys start from.
        for (size_t i = length; i-- > 0;) {
            const char c = label[i];
            reference.add(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        }
        EXPECT_EQ(keys.keys[1], reference.finish()) << label;
    }

    DomainTrie::LabelKeys::of("a..example.com", keys);
    // An empty label sets failed and stops the keys. Count 2 holds the two labels read before it,
    // "com" and "example", and those still find "example.com".
    EXPECT_TRUE(keys.failed);
    EXPECT_EQ(keys.count, 2u);
    EXPECT_EQ(first.matchedBits(keys), 1);
}

// A copied builder goes its own way; a moved-from builder is left empty and usable; a builder
// built as a temporary gives the same trie as one built in place.
TEST(DomainTrie, BuilderCopiesAndMoves) {
    DomainTrie::Builder original;
    ASSERT_TRUE(original.insert("example.com", 1, Conflict::bitwiseUnion));
    // The copy starts with the original's "example.com" and then grows on its own; its second
    // insert unions 1 with 4 to give 5.
    DomainTrie::Builder copy = original;
    ASSERT_TRUE(copy.insert("www.example.com", 2, Conflict::bitwiseUnion));
    ASSERT_TRUE(copy.insert("example.com", 4, Conflict::bitwiseUnion));
    EXPECT_EQ(original.build(), trieOf({{"example.com", 1}}));
    EXPECT_EQ(copy.build(), trieOf({{"example.com", 5}, {"www.example.com", 2}}));
    // Copy assignment makes the two builders build equal tries.
    original = copy;
    EXPECT_EQ(original.build(), copy.build());

    // Moving takes all four nodes (root, com, example, www) and leaves only a root behind, and
    // that root accepts new inserts.
    DomainTrie::Builder moved = std::move(copy);
    EXPECT_EQ(moved.nodeCount(), 4u);
    EXPECT_EQ(copy.nodeCount(), 1u);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copy.insert("other.org", 1, Conflict::keepExisting));
    EXPECT_EQ(copy.build(), trieOf({{"other.org", 1}}));

    // build on an lvalue keeps the nodes; build on an rvalue gives the same trie and leaves the
    // builder with only its root.
    const DomainTrie inPlace = moved.build();
    EXPECT_EQ(std::move(moved).build(), inPlace);
    EXPECT_EQ(moved.nodeCount(), 1u);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.build().isEmpty());
}

// Lists whose nodes have many children, as real lists do: a top level of 40 labels, 3,000 names
// below "com", nodes of 15, 16, 17 and 100 children, and a wide node five labels down. Each name
// carries one of eight list bits; some names sit on several lists, some only below another name.
std::vector<std::pair<std::string, uint8_t>> wideNodeDomains() {
    // A fixed seed makes the names and bits the same on every run; each label is 1 to 12 bytes
    // drawn from 16 characters.
    std::mt19937 random(11);
    std::vector<std::pair<std::string, uint8_t>> domains;
    const auto bit = [&] { return static_cast<uint8_t>(1u << (random() % 8)); };
    const auto label = [&] {
        std::string text;
        for (size_t i = 0, length = 1 + random() % 12; i < length; ++i) text += "abcdefghij0123-_"[random() % 16];
        return text;
    };
    for (int i = 0; i < 40; ++i) domains.emplace_back(numbered("t", i), bit());
    for (int i = 0; i < 3'000; ++i) {
        const std::string name = label() + numbered("-", i, ".com");
        domains.emplace_back(name, bit());
        // Every seventh name is listed again, with a freshly drawn bit that may differ from the
        // first, and every eleventh name gets a child one label below.
        if (i % 7 == 0) domains.emplace_back(name, bit());
        if (i % 11 == 0) domains.emplace_back("x." + name, bit());
    }
    for (const auto& [parent, children] : std::vector<std::pair<std::string, int>>{
             {"fifteen.org", 15}, {"sixteen.org", 16}, {"seventeen.org", 17}, {"big.net", 100},
             {"a.b.c.deep.org", 50}}) {
        for (int i = 0; i < children; ++i) domains.emplace_back(label() + numbered("-", i, "." + parent), bit());
    }
    // "big.net" gets 0x80 of its own on top of its hundred children, so a wide node also carries a
    // value.
    domains.emplace_back("big.net", 0x80);
    return domains;
}

// Hosts for them: every name, below it, above it and in other case; and many names that are not
// there below every wide node, which meet empty buckets and buckets that hold other labels.
std::vector<std::string> wideNodeHosts(const std::vector<std::pair<std::string, uint8_t>>& domains) {
    std::vector<std::string> hosts;
    for (size_t i = 0; i < domains.size(); ++i) {
        const std::string& name = domains[i].first;
        hosts.push_back(i % 2 ? name : "www." + name);
        if (i % 5 == 0) hosts.push_back(name.substr(name.find('.') + 1));
        if (i % 5 == 1) {
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            hosts.push_back(upper + ".");
        }
    }
    for (int i = 0; i < 500; ++i) {
        for (const char* parent : {"com", "big.net", "a.b.c.deep.org", "sixteen.org", "fifteen.org"}) {
            hosts.push_back(numbered("absent", i, ".") + parent);
        }
        // These top labels start at index 40, past the 40 listed ones.
        hosts.push_back(numbered("t", i + 40));
    }
    return hosts;
}

TEST(DomainTrie, AnswersAgreeWithAPlainModelAcrossWideNodes) {
    const auto domains = wideNodeDomains();
    test::DomainTrieModel model;
    DomainTrie::Builder builder;
    std::vector<std::vector<std::string>> batches(8);
    // Each name goes into the model, into the one-at-a-time builder, and into the batch of its
    // bit. bit() always sets exactly one bit, and batch i is added with 1 << i, so both tries hold
    // the same values.
    for (const auto& [name, value] : domains) {
        ASSERT_TRUE(model.insert(name, value));
        ASSERT_TRUE(builder.insert(name, value, Conflict::bitwiseUnion));
        batches[std::countr_zero(value)].push_back(name);
    }
    DomainTrie::BatchBuilder batchBuilder;
    for (size_t i = 0; i < batches.size(); ++i) batchBuilder.add(batches[i], static_cast<uint8_t>(1u << i));
    const DomainTrie tries[] = {builder.build(), std::move(batchBuilder).build()};

    DomainTrie::LabelKeys keys;
    for (const auto& host : wideNodeHosts(domains)) {
        const auto expected = model.answers(host);
        const std::optional<Match> match =
            expected.lookup ? std::optional<Match>(Match{expected.lookup->first, expected.lookup->second})
                            : std::nullopt;
        DomainTrie::LabelKeys::of(host, keys);
        for (const DomainTrie& trie : tries) {
            // prefetch is called before each set of queries. Answers must agree between the host
            // string and the keys, for both tries.
            trie.prefetch(keys);
            ASSERT_EQ(trie.matchedBits(host), expected.matchedBits) << host;
            ASSERT_EQ(trie.lookup(host), match) << host;
            ASSERT_EQ(trie.levels(host), expected.levels) << host;
            ASSERT_EQ(trie.matchedBits(keys), expected.matchedBits) << host;
            ASSERT_EQ(trie.lookup(keys), match) << host;
            ASSERT_EQ(trie.levels(keys), expected.levels) << host;
        }
    }
    // The index is there and counted: 16 bytes per node and at most one more.
    EXPECT_GT(tries[0].memoryFootprint(), tries[0].nodeCount() * 16);
    EXPECT_LE(tries[0].memoryFootprint(), tries[0].nodeCount() * 17);
}

}  // namespace
}  // namespace tovrin
