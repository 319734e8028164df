#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovrinCore/policy/FilterState.h"

namespace tovrin {
namespace {

// Every write publishes a generation number written into the snapshot twice over: for each bit i
// the input blocks exactly one of "<tag><i>-0.example" and "<tag><i>-1.example". A reader that
// decides all those hosts on one loaded snapshot can therefore read the generation back, and a
// snapshot mixed from two writes, or half compiled, would show a bit with both or neither host
// blocked.
constexpr int bits = 10;
constexpr Date now = 800'000'000;
const AppIdentity app(AppIdentity::Signer::team("TEAM000001"), "com.example.mail");

std::string host(char tag, int bit, int value) {
    return std::string(1, tag) + std::to_string(bit) + "-" + std::to_string(value) + ".example";
}

std::vector<std::string> encode(char tag, uint64_t generation) {
    std::vector<std::string> hosts;
    for (int bit = 0; bit < bits; ++bit) hosts.push_back(host(tag, bit, (generation >> bit) & 1));
    return hosts;
}

RuleSet rulesOf(uint64_t generation) {
    std::vector<Rule> rules;
    for (const auto& name : encode('r', generation)) {
        rules.emplace_back(app, std::nullopt, name, std::nullopt, std::nullopt, RuleAction::block,
                           std::nullopt, std::nullopt);
    }
    return RuleSet(std::move(rules), std::nullopt, std::vector<std::string>{"stress-list"}, std::nullopt,
                   std::nullopt);
}

CompiledBlocklists listsOf(uint64_t generation) {
    return CompiledBlocklists(std::vector<Blocklist>{{"stress-list", encode('l', generation)}});
}

OrganizationPolicy policyOf(uint64_t generation) {
    OrganizationPolicy policy;
    policy.blockedDomains = encode('p', generation);
    return policy;
}

// The generation a snapshot holds for one tag, or none when its bits do not form one.
std::optional<uint64_t> decode(const RuleSnapshot& snapshot, char tag, Decision::Reason::Kind kind) {
    uint64_t generation = 0;
    for (int bit = 0; bit < bits; ++bit) {
        bool blocked[2];
        for (int value = 0; value < 2; ++value) {
            const Decision decision = snapshot.decide(&app, host(tag, bit, value), std::nullopt, 443);
            blocked[value] = decision.action == RuleAction::block;
            if (blocked[value] && decision.reason.kind != kind) return std::nullopt;
        }
        if (blocked[0] == blocked[1]) return std::nullopt;
        if (blocked[1]) generation |= uint64_t{1} << bit;
    }
    return generation;
}

TEST(FilterStateConcurrency, ReadersSeeWholeSnapshotsWhileWritersReplaceEveryInput) {
    std::atomic<int> inHook{0};
    std::atomic<bool> overlappingHooks{false};
    FilterState state(rulesOf(0), {}, {}, now, [&](const RuleSet&) {
        if (inHook.fetch_add(1) != 0) overlappingHooks = true;
        std::this_thread::yield();
        inHook.fetch_sub(1);
        return true;
    });
    const uint64_t start = state.versioned().load()->revision;
    state.setLists(listsOf(0));
    ASSERT_TRUE(state.setPolicy(policyOf(0)));

    constexpr int ruleWritesPerWriter = 150;
    constexpr int listWrites = 80;
    constexpr int policyWrites = 80;
    std::atomic<int> writersLeft{4};
    std::atomic<bool> go{false};
    std::mutex resultsLock;
    std::vector<uint64_t> savedRevisions;
    std::vector<std::thread> threads;

    // Two rule writers race with the revision check; the generation they write is the revision
    // their write would get, so an accepted write publishes its own revision.
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            int accepted = 0;
            while (accepted < ruleWritesPerWriter) {
                const uint64_t current = state.versioned().load()->revision;
                const auto result = state.setRules(rulesOf(current + 1 - start), current, now);
                if (result.kind == FilterState::SetResult::Kind::conflict) continue;
                EXPECT_EQ(result, FilterState::SetResult::saved(current + 1));
                std::lock_guard<std::mutex> guard(resultsLock);
                savedRevisions.push_back(result.revision);
                ++accepted;
            }
            --writersLeft;
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (uint64_t generation = 1; generation <= listWrites; ++generation)
            state.setLists(listsOf(generation));
        --writersLeft;
    });
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (uint64_t generation = 1; generation <= policyWrites; ++generation) {
            EXPECT_TRUE(state.setPolicy(policyOf(generation)));
        }
        --writersLeft;
    });

    std::atomic<int> reads{0};
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            uint64_t lastRules = 0, lastLists = 0, lastPolicy = 0;
            do {
                const auto snapshot = state.rules().load();
                // The rule set is published before the snapshot built from it.
                const uint64_t published = state.versioned().load()->revision - start;
                const auto rules = decode(*snapshot, 'r', Decision::Reason::Kind::appDomainRule);
                const auto lists = decode(*snapshot, 'l', Decision::Reason::Kind::blocklist);
                const auto policy = decode(*snapshot, 'p', Decision::Reason::Kind::organization);
                ASSERT_TRUE(rules && lists && policy) << "a snapshot mixed from several writes";
                // Each input only moves forward, as its writers published it.
                EXPECT_GE(*rules, lastRules);
                EXPECT_GE(*lists, lastLists);
                EXPECT_GE(*policy, lastPolicy);
                EXPECT_LE(*rules, published);
                lastRules = *rules;
                lastLists = *lists;
                lastPolicy = *policy;
                ++reads;
            } while (writersLeft.load() > 0);
        });
    }

    go = true;
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(overlappingHooks.load());
    EXPECT_GT(reads.load(), 0);
    // Every accepted rule write took the next revision: no gap, no revision given twice.
    std::sort(savedRevisions.begin(), savedRevisions.end());
    ASSERT_EQ(savedRevisions.size(), 2u * ruleWritesPerWriter);
    for (size_t i = 0; i < savedRevisions.size(); ++i) EXPECT_EQ(savedRevisions[i], start + 1 + i);
    EXPECT_EQ(state.versioned().load()->revision, start + 2 * ruleWritesPerWriter);

    // The last snapshot holds the last write of every input.
    const auto final = state.rules().load();
    EXPECT_EQ(decode(*final, 'r', Decision::Reason::Kind::appDomainRule), 2u * ruleWritesPerWriter);
    EXPECT_EQ(decode(*final, 'l', Decision::Reason::Kind::blocklist), uint64_t{listWrites});
    EXPECT_EQ(decode(*final, 'p', Decision::Reason::Kind::organization), uint64_t{policyWrites});
}

}  // namespace
}  // namespace tovrin
