#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"

namespace tovrin {
namespace {

using Conflict = DomainTrie::Builder::Conflict;
using Batches = std::vector<std::vector<std::string>>;

// The trie the one-at-a-time builder makes of the same batches: batch i's names with bit i,
// joined by union.
DomainTrie insertedOneByOne(const Batches& batches) {
    DomainTrie::Builder builder;
    for (size_t i = 0; i < batches.size(); ++i) {
        for (const auto& name : batches[i]) builder.insert(name, static_cast<uint8_t>(1u << i), Conflict::bitwiseUnion);
    }
    return builder.build();
}

DomainTrie addedInBatches(const Batches& batches) {
    DomainTrie::BatchBuilder builder;
    for (size_t i = 0; i < batches.size(); ++i) builder.add(batches[i], static_cast<uint8_t>(1u << i));
    return std::move(builder).build();
}

std::string labels(size_t count) {
    std::string name;
    for (size_t i = 0; i < count; ++i) name += (i ? ".y" : "y");
    return name;
}

// Eight batches drawn from one pool of names, so that they overlap, with names given twice, in
// other case, with a trailing or leading dot, names that lie below or above others, names the
// trie refuses, one to 127 labels, and parents of many children.
Batches overlappingBatches() {
    std::mt19937 random(5);
    std::vector<std::string> pool;
    for (int i = 0; i < 3'000; ++i) {
        std::string name = "n" + std::to_string(random() % 5'000);
        const auto shape = random() % 10;
        if (shape < 5) name += ".com";
        else if (shape < 7) name += ".co.uk";
        else if (shape < 8) name += ".t" + std::to_string(random() % 30);
        if (shape % 3 == 0) name = "www." + name;
        if (shape == 9) name = "a.b.c." + name;
        pool.push_back(name);
    }
    for (const char* odd : {"com", "uk", "co.uk", "EXAMPLE.com", "example.com.", ".example.com", "x.Example.COM",
                            "", ".", "a..b", "example.com..", "..example.com"}) {
        pool.emplace_back(odd);
    }
    pool.push_back(labels(127));
    pool.push_back(labels(128));
    pool.push_back(labels(64) + ".com");

    Batches batches(8);
    for (auto& batch : batches) {
        for (int i = 0; i < 1'200; ++i) batch.push_back(pool[random() % pool.size()]);
    }
    batches[3].clear();  // an empty list keeps its place
    batches[5].push_back("com");
    batches[6].push_back(labels(127));
    return batches;
}

TEST(DomainTrieBatchBuilder, BuildsTheSameArraysAsInsertingOneByOne) {
    const Batches batches = overlappingBatches();
    const DomainTrie expected = insertedOneByOne(batches);
    EXPECT_EQ(addedInBatches(batches), expected);

    // In any order of the batches and of the names within them, with the bits following.
    Batches reordered = batches;
    std::mt19937 random(9);
    for (auto& batch : reordered) std::shuffle(batch.begin(), batch.end(), random);
    EXPECT_EQ(addedInBatches(reordered), expected);
    std::reverse(reordered.begin(), reordered.end());
    EXPECT_EQ(addedInBatches(reordered), insertedOneByOne(reordered));

    // One batch, or one name per batch.
    EXPECT_EQ(addedInBatches({batches[0]}), insertedOneByOne({batches[0]}));
    const Batches single = {{"b.example"}, {"example"}, {"a.example"}, {"b.example"}};
    EXPECT_EQ(addedInBatches(single), insertedOneByOne(single));
}

TEST(DomainTrieBatchBuilder, SkipsWhatTheTrieRefuses) {
    DomainTrie::BatchBuilder builder;
    EXPECT_EQ(builder.add({"a.example", "", "a..b", labels(128), "A.example.", "b.example"}, 1), 3u);
    EXPECT_EQ(builder.add({"c.example"}, 0), 0u);
    const DomainTrie trie = std::move(builder).build();
    EXPECT_EQ(trie.nodeCount(), 4u);
    EXPECT_EQ(trie.matchedBits("x.a.example"), 1);
    EXPECT_EQ(trie.matchedBits("c.example"), 0);
}

TEST(DomainTrieBatchBuilder, EmptyAndSpent) {
    EXPECT_EQ(DomainTrie::BatchBuilder().build(), *DomainTrie::empty());
    DomainTrie::BatchBuilder builder;
    builder.add({}, 1);
    builder.add({"", "."}, 2);
    EXPECT_EQ(std::move(builder).build(), *DomainTrie::empty());

    // Building leaves the builder empty and ready for new batches.
    builder.add({"example.com"}, 4);
    EXPECT_EQ(std::move(builder).build().matchedBits("example.com"), 4);
    EXPECT_TRUE(std::move(builder).build().isEmpty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tovrin
