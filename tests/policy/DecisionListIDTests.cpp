#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/policy/RuleSnapshot.h"

// Heap allocations made by this thread while a test has armed the count. Every other allocation
// passes straight to malloc, so the rest of the test program is unaffected.
namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;

struct AllocationCount {
    AllocationCount() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCount() { counting = false; }
    size_t value() const { return allocations; }
};
}  // namespace

// The replaced operators pair malloc with free themselves; the compiler cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace tovrin {
namespace {

// One enabled list holding example.com under the given id.
RuleSnapshot snapshotWithList(const std::string& id) {
    RuleSet ruleSet({}, false);
    ruleSet.enabledLists = std::vector<std::string>{id};
    auto lists = std::make_shared<const CompiledBlocklists>(std::vector<Blocklist>{{id, {"example.com"}}});
    return RuleSnapshot(ruleSet, lists, {}, {}, std::nullopt);
}

TEST(DecisionListID, BlocklistDecisionWithTheLongestValidIdAllocatesNothing) {
    const std::string id = "custom-0123456789abcdef";  // "custom-" and 16 characters: 23 bytes
    ASSERT_EQ(id.size(), ListID::inlineCapacity);
    const RuleSnapshot snapshot = snapshotWithList(id);
    const std::optional<std::string_view> host = "cdn.example.com";
    snapshot.decide(nullptr, host, std::nullopt, 443);  // leaves any one-time set-up out of the count

    std::optional<Decision> decision;
    size_t made = 0;
    {
        AllocationCount count;
        decision.emplace(snapshot.decide(nullptr, host, std::nullopt, 443));
        made = count.value();
    }
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(decision->action, RuleAction::block);
    EXPECT_EQ(decision->reason.kind, Decision::Reason::Kind::blocklist);
    EXPECT_EQ(decision->reason.listID, id);
}

TEST(DecisionListID, LongerIdsSurviveDecisionsCopiesAndMovesWhole) {
    const std::string id = "custom-" + std::string(57, 'x') + "-end";  // far beyond any valid id
    const RuleSnapshot snapshot = snapshotWithList(id);
    const Decision decision = snapshot.decide(nullptr, std::string_view("example.com"), std::nullopt, 443);
    ASSERT_EQ(decision.reason.kind, Decision::Reason::Kind::blocklist);
    EXPECT_EQ(decision.reason.listID.view(), id);

    Decision copy = decision;
    EXPECT_EQ(copy, decision);
    const Decision moved = std::move(copy);
    EXPECT_EQ(moved.reason.listID.view(), id);
    // Ids that differ only past the inline part, or only in length, stay different.
    EXPECT_NE(Decision::Reason::blocklist(id), Decision::Reason::blocklist(id + "2"));
    EXPECT_NE(Decision::Reason::blocklist(id.substr(0, 23)), Decision::Reason::blocklist(id.substr(0, 24)));
    EXPECT_EQ(Decision::Reason::blocklist(""), Decision::Reason::blocklist(std::string_view()));
}

}  // namespace
}  // namespace tovrin
