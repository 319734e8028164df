#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinFilter/FilterXPCHandler.h"
#include "tests/filter/RuntimeFixture.h"

namespace tovrin {
namespace {

using Data = TovrinFilterXPC::Data;

// What a reply was called with: how often, and its values as text ("none" for absent data, "data"
// for present data, whose contents other tests check).
struct Answer {
    int calls = 0;
    std::string values;
};

std::string show(uint64_t value) { return std::to_string(value); }
std::string show(int64_t value) { return std::to_string(value); }
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(double value) { return std::to_string(static_cast<int64_t>(value)); }
std::string show(const Data& value) { return value ? "data" : "none"; }

// A reply that writes into a shared answer, so that it may outlive the handler.
template <class... Values>
TovrinFilterXPC::Reply<Values...> into(std::shared_ptr<Answer> answer) {
    return [answer](Values... values) {
        ++answer->calls;
        std::string text;
        ((text += (text.empty() ? "" : ",") + show(values)), ...);
        answer->values = text;
    };
}

enum class Runs { atOnce, task, listQueue };

const char* const ruleSetJSON = R"({"rules":[],"blockNewApps":true})";
const char* const profilesJSON =
    R"({"profiles":[{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"Home","rules":{"rules":[]}}],)"
    R"("activeID":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})";

class FilterXPCHandlerTest : public RuntimeFixture {
  protected:
    void SetUp() override {
        makeRuntime();
        RuleSet rules;
        rules.enabledLists = std::vector<std::string>{"custom-a", "custom-b"};
        ASSERT_EQ(runtime->replaceRules(rules, std::nullopt).kind, FilterState::SetResult::Kind::saved);
        listQueue.async([this] { runtime->saveList("custom-a", "A", "", "a.example\n"); });
        listQueue.runAll();
        runtime->traffic().apply(decided(0, "system.example"));
        sink.clear();
    }

    static FlowEvent decided(uint32_t owner, std::string host, bool blockedByList = false) {
        FlowEvent::Decided event;
        event.flow = UUID::random();
        event.host = std::move(host);
        event.at = 700000000.0;
        event.owner = owner;
        if (blockedByList) {
            event.blocked = true;
            event.blockedByList = "custom-a";
            event.cause = BlockCause::blocklist;
        }
        return FlowEvent::decided(std::move(event));
    }

  public:
    std::string installed() const {
        std::string ids;
        for (const std::string& id : installedIDs()) ids += (ids.empty() ? "" : " ") + id;
        return ids;
    }
};

// One method of the protocol, called as an administrator and as an ordinary user.
struct MethodCase {
    const char* name;
    std::function<void(FilterXPCHandler&, std::shared_ptr<Answer>)> call;
    // What the runtime shows of the change the method makes, read after all work ran.
    std::function<std::string(FilterXPCHandlerTest&)> probe;
    struct Outcome {
        Runs runs;
        std::string reply;  // "{traffic}", "{state}", "{rules}" stand for the revisions before; "{next}" for rules + 1
        std::string probed;
        int stateMoves;
        int trafficMoves;
    };
    Outcome administrator;
    Outcome user;
};

std::string nothing(FilterXPCHandlerTest&) { return ""; }

const std::vector<MethodCase>& methodCases() {
    using H = FilterXPCHandler;
    using A = std::shared_ptr<Answer>;
    static const std::vector<MethodCase> cases = {
        {"status", [](H& h, A a) { h.statusWithReply(into<uint64_t, uint64_t>(a)); }, nothing,
         {Runs::atOnce, "{traffic},{state}", "", 0, 0},
         {Runs::atOnce, "{traffic},{state}", "", 0, 0}},
        {"trafficRecords", [](H& h, A a) { h.trafficRecordsSince(0, into<Data>(a)); }, nothing,
         {Runs::task, "data", "", 0, 0},
         {Runs::task, "data", "", 0, 0}},
        {"trafficChanges", [](H& h, A a) { h.trafficChangesSince(0, 0, 0, 0, into<Data>(a)); }, nothing,
         {Runs::task, "data", "", 0, 0},
         {Runs::task, "data", "", 0, 0}},
        {"trafficTimeline", [](H& h, A a) { h.trafficTimelineSince(0, into<Data>(a)); }, nothing,
         {Runs::task, "data", "", 0, 0},
         {Runs::task, "data", "", 0, 0}},
        {"retentionDays", [](H& h, A a) { h.retentionDaysWithReply(into<int64_t>(a)); }, nothing,
         {Runs::task, "30", "", 0, 0},
         {Runs::task, "30", "", 0, 0}},
        {"setRetentionDays", [](H& h, A a) { h.setRetentionDays(7, into<>(a)); },
         [](FilterXPCHandlerTest& t) { return std::to_string(t.runtime->traffic().retentionDays()); },
         {Runs::task, "", "7", 1, 1},
         {Runs::atOnce, "", "30", 0, 0}},
        {"rules", [](H& h, A a) { h.rulesWithReply(into<Data, uint64_t>(a)); }, nothing,
         {Runs::atOnce, "data,{rules}", "", 0, 0},
         {Runs::atOnce, "data,{rules}", "", 0, 0}},
        {"setRules", [](H& h, A a) { h.setRules(ruleSetJSON, 0, into<int64_t, uint64_t>(a)); },
         [](FilterXPCHandlerTest& t) { return show(t.runtime->state().ruleSet().blocksNewApps()); },
         {Runs::atOnce, "0,{next}", "true", 1, 0},
         {Runs::atOnce, "2,0", "false", 0, 0}},
        {"listBlocks", [](H& h, A a) { h.listBlocksAfter(0, into<Data>(a)); }, nothing,
         {Runs::task, "data", "", 0, 0},
         {Runs::task, "data", "", 0, 0}},
        {"insights", [](H& h, A a) { h.insightsWithReply(into<Data>(a)); }, nothing,
         {Runs::task, "data", "", 0, 0},
         {Runs::task, "data", "", 0, 0}},
        {"resetTraffic", [](H& h, A a) { h.resetTrafficWithReply(into<>(a)); },
         [](FilterXPCHandlerTest& t) {
             return std::to_string(t.runtime->traffic().records(std::nullopt, std::nullopt).size());
         },
         {Runs::task, "", "0", 0, 1},
         {Runs::atOnce, "", "1", 0, 0}},
        {"installBlocklist",
         [](H& h, A a) {
             h.installBlocklistWithId("custom-b", "B", "https://b.example/list.txt", "b.example\nc.example\n",
                                      into<int64_t>(a));
         },
         [](FilterXPCHandlerTest& t) { return t.installed(); },
         {Runs::listQueue, "2", "custom-a custom-b", 1, 0},
         {Runs::atOnce, "-1", "custom-a", 0, 0}},
        {"removeBlocklist", [](H& h, A a) { h.removeBlocklistWithId("custom-a", into<>(a)); },
         [](FilterXPCHandlerTest& t) { return t.installed(); },
         {Runs::listQueue, "", "", 1, 0},
         {Runs::atOnce, "", "custom-a", 0, 0}},
        {"installedBlocklists", [](H& h, A a) { h.installedBlocklistsWithReply(into<Data>(a)); }, nothing,
         {Runs::atOnce, "data", "", 0, 0},
         {Runs::atOnce, "data", "", 0, 0}},
        {"organizationPolicy", [](H& h, A a) { h.organizationPolicyWithReply(into<Data>(a)); }, nothing,
         {Runs::atOnce, "none", "", 0, 0},
         {Runs::atOnce, "none", "", 0, 0}},
        {"mayChange", [](H& h, A a) { h.mayChangeWithReply(into<bool>(a)); }, nothing,
         {Runs::atOnce, "true", "", 0, 0},
         {Runs::atOnce, "false", "", 0, 0}},
        {"profiles", [](H& h, A a) { h.profilesWithReply(into<Data>(a)); }, nothing,
         {Runs::atOnce, "none", "", 0, 0},
         {Runs::atOnce, "none", "", 0, 0}},
        {"setProfiles", [](H& h, A a) { h.setProfiles(profilesJSON, into<bool>(a)); },
         [](FilterXPCHandlerTest& t) { return FilterStorageFixture::contentsOf(t.root / "profiles.json"); },
         {Runs::atOnce, "true", profilesJSON, 1, 0},
         {Runs::atOnce, "false", "", 0, 0}},
        {"pauseFiltering", [](H& h, A a) { h.pauseFilteringWithSeconds(600, into<>(a)); },
         [](FilterXPCHandlerTest& t) { return show(t.runtime->isPaused(t.clock.now())); },
         {Runs::atOnce, "", "true", 1, 0},
         {Runs::atOnce, "", "false", 0, 0}},
        {"pausedUntil", [](H& h, A a) { h.pausedUntilReply(into<double>(a)); }, nothing,
         {Runs::atOnce, "0", "", 0, 0},
         {Runs::atOnce, "0", "", 0, 0}},
    };
    return cases;
}

std::string replaced(std::string text, const std::string& name, uint64_t value) {
    const std::string token = "{" + name + "}";
    if (const size_t at = text.find(token); at != std::string::npos) text.replace(at, token.size(), show(value));
    return text;
}

class FilterXPCHandlerMethodTest : public FilterXPCHandlerTest,
                                   public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

TEST_P(FilterXPCHandlerMethodTest, RunsWhereItShouldAndChangesOnlyWhatItsCallerMay) {
    const auto [index, administrator] = GetParam();
    const MethodCase& method = methodCases().at(index);
    const MethodCase::Outcome& expected = administrator ? method.administrator : method.user;
    const uint64_t state = stateRevision();
    const uint64_t traffic = runtime->trafficRevision().current();
    const uint64_t rules = runtime->state().versioned().load()->revision;

    auto answer = std::make_shared<Answer>();
    FilterXPCHandler handler(*runtime, scheduler, administrator, 501);
    method.call(handler, answer);
    EXPECT_EQ(answer->calls, expected.runs == Runs::atOnce ? 1 : 0);
    EXPECT_EQ(scheduler.pendingStarted(), expected.runs == Runs::task ? 1u : 0u);
    EXPECT_EQ(listQueue.pending(), expected.runs == Runs::listQueue ? 1u : 0u);
    settle();

    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->values,
              replaced(replaced(replaced(replaced(expected.reply, "traffic", traffic), "state", state), "rules", rules),
                       "next", rules + 1));
    EXPECT_EQ(method.probe(*this), expected.probed);
    EXPECT_EQ(stateRevision(), state + expected.stateMoves);
    EXPECT_EQ(runtime->trafficRevision().current(), traffic + expected.trafficMoves);
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, FilterXPCHandlerMethodTest,
                         ::testing::Combine(::testing::Range<size_t>(0, TovrinFilterXPC::methodCount),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(methodCases().at(std::get<0>(info.param)).name) +
                                    (std::get<1>(info.param) ? "AsAdministrator" : "AsUser");
                         });

}  // namespace
}  // namespace tovrin
