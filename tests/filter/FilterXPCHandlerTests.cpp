/*
 * Tests the filter's control interface handler: which caller may run each method, where its work
 * runs and what the reply carries. A handler is built on the shared runtime with the caller's
 * right to change settings and the caller's user id. Each reply is a callback that writes into a
 * shared Answer, so results can still be read after the handler is gone. A reply comes at once,
 * from a scheduler task or from a list-queue job, and settle drains them all. A table runs every
 * protocol method as an administrator and as a user; the other tests cover dates, pauses, slots,
 * text and nesting limits, per-user traffic and fairness.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/UserTextLimits.h"
#include "TovrinCore/values/JSONDocument.h"
#include "TovrinFilter/FilterXPCHandler.h"
#include "tests/filter/RuntimeFixture.h"

namespace tovrin {
namespace {

using Data = TovrinFilterXPC::Data;

// What a reply was called with: how often, and its values as text ("none" for absent data, "data"
// for present data, whose contents other tests check).
struct Answer {
    // How many times the reply ran; each test expects one.
    int calls = 0;
    // The last call's values, joined by commas.
    std::string values;
    Data data;  // the last data value, for the tests that read it
};

// Render each reply value as text; a double is cut to a whole number, so 700000000.5 shows as
// 700000000.
std::string show(uint64_t value) { return std::to_string(value); }
std::string show(int64_t value) { return std::to_string(value); }
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(double value) { return std::to_string(static_cast<int64_t>(value)); }
std::string show(const Data& value) { return value ? "data" : "none"; }

template <class Value>
void keepData(Answer& answer, const Value& value) {
    // Only a Data value is kept whole; values of other types live only in values.
    if constexpr (std::is_same_v<Value, Data>) answer.data = value;
}

// A reply that writes into a shared answer, so that it may outlive the handler.
template <class... Values>
TovrinFilterXPC::Reply<Values...> into(std::shared_ptr<Answer> answer) {
    // The answer is captured by shared pointer, so the reply may run after both the handler and
    // the test's local variable are gone.
    return [answer](Values... values) {
        ++answer->calls;
        // text is built by a fold over the values with a comma before each but the first: values 3
        // and 5 give "3,5", and no values give an empty string.
        std::string text;
        ((text += (text.empty() ? "" : ",") + show(values)), ...);
        (keepData(*answer, values), ...);
        answer->values = text;
    };
}

// Where a method's reply comes from: inside the call itself, from one scheduler task, or from one
// list-queue job.
enum class Runs { atOnce, task, listQueue };

// blockNewApps true differs from the starting rules, so a probe can tell whether setRules saved.
const char* const ruleSetJSON = R"({"rules":[],"blockNewApps":true})";
// One profile, active, with empty rules.
const char* const profilesJSON =
    R"({"profiles":[{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"Home","rules":{"rules":[]}}],)"
    R"("activeID":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})";

class FilterXPCHandlerTest : public RuntimeFixture {
  protected:
    // Enables custom-a and custom-b and installs only custom-a, so that custom-b is free to
    // install and custom-a is there to remove.
    void SetUp() override {
        makeRuntime();
        RuleSet rules;
        rules.enabledLists = std::vector<std::string>{"custom-a", "custom-b"};
        ASSERT_EQ(runtime->replaceRules(rules, std::nullopt).kind, FilterState::SetResult::Kind::saved);
        listQueue.async([this] { runtime->saveList("custom-a", "A", "", "a.example\n"); });
        listQueue.runAll();
        // One record owned by user 0, which every viewer sees.
        runtime->traffic().apply(decided(0, "system.example"));
        sink.clear();
    }

    // owner is matched against a handler's viewer id; blockedByList marks the flow as blocked by
    // custom-a.
    static FlowEvent decided(uint32_t owner, std::string host, bool blockedByList = false) {
        FlowEvent::Decided event;
        // A fresh random flow id on each call, so that every call counts as a new flow.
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
        // The ids separated by spaces, in installed order, and empty when none are installed.
        for (const std::string& id : installedIDs()) ids += (ids.empty() ? "" : " ") + id;
        return ids;
    }
};

// One method of the protocol, called as an administrator and as an ordinary user.
struct MethodCase {
    const char* name;
    // Calls the method with a reply bound to the answer.
    std::function<void(FilterXPCHandler&, std::shared_ptr<Answer>)> call;
    // What the runtime shows of the change the method makes, read after all work ran.
    std::function<std::string(FilterXPCHandlerTest&)> probe;
    struct Outcome {
        Runs runs;
        std::string reply;  // "{traffic}", "{state}", "{rules}" stand for the revisions before; "{next}" for rules + 1
        std::string probed;
        // How far stateRevision and the traffic revision move after the call.
        int stateMoves;
        int trafficMoves;
    };
    Outcome administrator;
    Outcome user;
};

std::string nothing(FilterXPCHandlerTest&) { return ""; }

// The order must match the protocol's method numbering: the test looks cases up by index from 0 to
// methodCount, and at() throws for any index past the table's end.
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
             // Setup leaves one record, system.example; a reset empties the history, and a refused
             // reset leaves 1.
             return std::to_string(t.runtime->traffic().records(std::nullopt, std::nullopt).size());
         },
         {Runs::task, "", "0", 0, 1},
         {Runs::atOnce, "", "1", 0, 0}},
        {"installBlocklist",
         [](H& h, A a) {
             // The user's install is refused at once with -1; the administrator's runs on the list
             // queue and counts two domains.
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
        {"setRulesNamingUnapplied",
         [](H& h, A a) { h.setRulesNamingUnapplied(ruleSetJSON, 0, into<int64_t, uint64_t, Data>(a)); },
         [](FilterXPCHandlerTest& t) { return show(t.runtime->state().ruleSet().blocksNewApps()); },
         {Runs::atOnce, "0,{next},data", "true", 1, 0},
         {Runs::atOnce, "2,0,none", "false", 0, 0}},
    };
    return cases;
}

// Replaces the first {name} in text with the number; text without the token comes back unchanged.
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
    // The handler's viewer is user 501 in every case.
    FilterXPCHandler handler(*runtime, scheduler, administrator, 501);
    method.call(handler, answer);
    // Before settle, exactly one of three holds: the reply already came, one scheduler task waits,
    // or one list-queue job waits.
    EXPECT_EQ(answer->calls, expected.runs == Runs::atOnce ? 1 : 0);
    EXPECT_EQ(scheduler.pendingStarted(), expected.runs == Runs::task ? 1u : 0u);
    EXPECT_EQ(listQueue.pending(), expected.runs == Runs::listQueue ? 1u : 0u);
    settle();

    EXPECT_EQ(answer->calls, 1);
    // The revision placeholders in the reply are filled from the values read before the call.
    EXPECT_EQ(answer->values,
              replaced(replaced(replaced(replaced(expected.reply, "traffic", traffic), "state", state), "rules", rules),
                       "next", rules + 1));
    EXPECT_EQ(method.probe(*this), expected.probed);
    EXPECT_EQ(stateRevision(), state + expected.stateMoves);
    EXPECT_EQ(runtime->trafficRevision().current(), traffic + expected.trafficMoves);
}

// Every method index paired with both kinds of caller, with names such as statusAsAdministrator.
INSTANTIATE_TEST_SUITE_P(EveryMethod, FilterXPCHandlerMethodTest,
                         ::testing::Combine(::testing::Range<size_t>(0, TovrinFilterXPC::methodCount),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(methodCases().at(std::get<0>(info.param)).name) +
                                    (std::get<1>(info.param) ? "AsAdministrator" : "AsUser");
                         });

using nlohmann::json;
using Answers = std::shared_ptr<Answer>;

Answers answer() { return std::make_shared<Answer>(); }

// Expects data and parses it; absent data parses as JSON null, so the test carries on.
json parsed(const Answer& answer) {
    EXPECT_TRUE(answer.data.has_value());
    return json::parse(answer.data.value_or("null"));
}

// The "host" of each element of a JSON array, sorted.
std::vector<std::string> hostsOf(const json& array) {
    std::vector<std::string> hosts;
    // at() throws for an element without a host.
    for (const json& element : array) hosts.push_back(element.at("host").get<std::string>());
    std::sort(hosts.begin(), hosts.end());
    return hosts;
}

using Hosts = std::vector<std::string>;

TEST(FilterXPCHandlerSince, OnlyAFiniteCountOfSecondsAboveZeroIsADate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double since;
        std::optional<Date> date;
    };
    // since counts seconds on the Unix scale, and the date comes back 978307200 lower, so
    // 978307200 itself maps to 0. Zero, negatives, non-finite values and anything above 2^53 give
    // no date.
    const Case cases[] = {
        {0, std::nullopt},
        {-0.0, std::nullopt},
        {-1, std::nullopt},
        {nan, std::nullopt},
        {infinity, std::nullopt},
        {-infinity, std::nullopt},
        {9007199254740994.0, std::nullopt},  // 2^53 + 2
        {1e300, std::nullopt},
        {978307200, 0.0},
        {978307200 + 3600.5, 3600.5},
        {9007199254740992.0, 9007199254740992.0 - 978307200},  // 2^53
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.since);
        EXPECT_EQ(FilterXPCHandler::sinceDate(test.since), test.date);
    }
}

TEST_F(FilterXPCHandlerTest, TrafficAnswersShowTheSystemAndTheViewerOnly) {
    // Three list-blocked flows, one for user 0 and one each for viewers 501 and 1000.
    for (const uint32_t owner : {0u, 501u, 1000u}) {
        runtime->traffic().apply(decided(owner, "ads" + std::to_string(owner) + ".example", true));
    }
    struct Case {
        uint32_t viewer;
        Hosts records;
        Hosts listBlocks;
    };
    // A viewer sees user 0's records and its own, so viewer 0 sees only user 0's. listBlocks holds
    // only blocked flows, so system.example never appears there.
    const Case cases[] = {
        {501, {"ads0.example", "ads501.example", "system.example"}, {"ads0.example", "ads501.example"}},
        {0, {"ads0.example", "system.example"}, {"ads0.example"}},
        {1000, {"ads0.example", "ads1000.example", "system.example"}, {"ads0.example", "ads1000.example"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.viewer);
        // Even a client that may change settings sees no one else's traffic.
        FilterXPCHandler handler(*runtime, scheduler, true, test.viewer);
        auto records = answer(), changes = answer(), blocks = answer();
        handler.trafficRecordsSince(0, into<Data>(records));
        handler.trafficChangesSince(0, 0, 0, 0, into<Data>(changes));
        handler.listBlocksAfter(0, into<Data>(blocks));
        settle();
        EXPECT_EQ(hostsOf(parsed(*records)), test.records);
        EXPECT_EQ(hostsOf(parsed(*changes).at("records")), test.records);
        EXPECT_EQ(hostsOf(parsed(*blocks)), test.listBlocks);
    }
}

TEST_F(FilterXPCHandlerTest, RecordsAreSentInTheModelsJSONWithDatesSince2001) {
    FilterXPCHandler handler(*runtime, scheduler, false, 0);
    auto records = answer();
    handler.trafficRecordsSince(0, into<Data>(records));
    settle();
    // Dates stay in the runtime's own seconds, 700000000, and are not converted to the Unix scale.
    EXPECT_EQ(parsed(*records), json::parse(R"([{"host":"system.example","hostIsAddress":false,"bytesIn":0,
        "bytesOut":0,"flows":1,"blockedFlows":0,"firstSeen":700000000,"lastSeen":700000000}])"));
}

// A client reads the replies' bytes: an app inside them is "signer" then "identifier", and every
// document keeps its fields' order.
TEST_F(FilterXPCHandlerTest, TrafficRepliesAreWrittenInFieldOrder) {
    const AppIdentity mail(AppIdentity::Signer::team("ABCDE12345"), "com.example.mail");
    // Two flows of the same app; only the allowed one gets bytes, 5 in and 7 out, and is closed.
    FlowEvent allowed = decided(0, "mail.example");
    FlowEvent blocked = decided(0, "ads.example", true);
    std::get<FlowEvent::Decided>(allowed.value).app = mail;
    std::get<FlowEvent::Decided>(blocked.value).app = mail;
    const UUID flow = std::get<FlowEvent::Decided>(allowed.value).flow;
    runtime->traffic().apply(allowed);
    runtime->traffic().apply(blocked);
    runtime->traffic().apply(FlowEvent::bytes({.flow = flow, .inbound = 5, .outbound = 7, .closed = true, .at = 700000001}));
    FilterXPCHandler handler(*runtime, scheduler, false, 0);
    auto records = answer(), timeline = answer(), blocks = answer();
    handler.trafficRecordsSince(0, into<Data>(records));
    handler.trafficTimelineSince(0, into<Data>(timeline));
    handler.listBlocksAfter(0, into<Data>(blocks));
    settle();
    const std::string app = R"({"signer":{"team":{"_0":"ABCDE12345"}},"identifier":"com.example.mail"})";
    ASSERT_TRUE(records->data && timeline->data && blocks->data);
    std::string mailRecord;
    // ordered_json keeps each object's keys in the order they were written, so dump shows the
    // order the filter wrote them in.
    for (const auto& record : nlohmann::ordered_json::parse(*records->data)) {
        if (record.at("host") == "mail.example") mailRecord = record.dump();
    }
    EXPECT_EQ(mailRecord, R"({"app":)" + app + R"(,"host":"mail.example","hostIsAddress":false,"bytesIn":5,)"
                          R"("bytesOut":7,"flows":1,"blockedFlows":0,"firstSeen":700000000.0,"lastSeen":700000001.0})");
    // There is one hour bucket: 700000000 rounded down to a whole hour is 194444 × 3600 =
    // 699998400. It counts three flows, the setup record and these two, one of them blocked, and
    // the top app's 12 bytes are 5 + 7.
    EXPECT_EQ(*timeline->data, R"([{"start":699998400.0,"bytesIn":5,"bytesOut":7,"flows":3,"blockedFlows":1,"topApp":)" +
                                   app + R"(,"topAppBytes":12}])");
    // The list block is numbered 1, the first since setup.
    EXPECT_EQ(*blocks->data, R"([{"sequence":1,"app":)" + app +
                                 R"(,"host":"ads.example","list":"custom-a","date":700000000.0}])");
}

TEST_F(FilterXPCHandlerTest, ARecordThatCannotBeWrittenAsJSONGivesNoData) {
    // A host that cannot be written as JSON: the reply still comes once, with no data.
    runtime->traffic().apply(decided(0, "bad\xff.example"));
    FilterXPCHandler handler(*runtime, scheduler, false, 0);
    auto records = answer();
    handler.trafficRecordsSince(0, into<Data>(records));
    settle();
    EXPECT_EQ(records->calls, 1);
    EXPECT_EQ(records->values, "none");
}

TEST_F(FilterXPCHandlerTest, SinceLimitsRecordsOnlyWhenItIsADate) {
    // The record's date on the Unix scale, the scale that since takes.
    const double recorded = ReferenceDate::toUnix(700000000.0);
    struct Case {
        double since;
        size_t records;
    };
    // An hour before the record keeps it and two hours after drops it; values that are not dates
    // filter nothing.
    const Case cases[] = {
        {0, 1},
        {-5, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {std::numeric_limits<double>::infinity(), 1},
        {1e300, 1},
        {recorded - 3600, 1},
        {recorded + 7200, 0},
    };
    FilterXPCHandler handler(*runtime, scheduler, false, 501);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.since);
        auto records = answer();
        handler.trafficRecordsSince(test.since, into<Data>(records));
        settle();
        EXPECT_EQ(parsed(*records).size(), test.records);
    }
}

TEST_F(FilterXPCHandlerTest, TheChangeFeedStartsOverAtEpochZeroAndContinuesFromAToken) {
    FilterXPCHandler handler(*runtime, scheduler, false, 501);
    auto first = answer();
    // Epoch 0 asks for everything: even with sequence 5 and hour 7 the reply is full and carries a
    // token.
    handler.trafficChangesSince(0, 0, 5, 7, into<Data>(first));
    settle();
    const json full = parsed(*first);
    EXPECT_TRUE(full.at("isFull").get<bool>());
    EXPECT_EQ(hostsOf(full.at("records")), Hosts{"system.example"});

    runtime->traffic().apply(decided(501, "later.example"));
    const json token = full.at("token");
    auto next = answer();
    // Passing the token's three fields back returns only what changed since: the new record.
    handler.trafficChangesSince(0, token.at("epoch").get<uint64_t>(), token.at("sequence").get<uint64_t>(),
                                token.at("fromHour").get<int64_t>(), into<Data>(next));
    settle();
    const json changed = parsed(*next);
    EXPECT_FALSE(changed.at("isFull").get<bool>());
    EXPECT_EQ(hostsOf(changed.at("records")), Hosts{"later.example"});
}

TEST_F(FilterXPCHandlerTest, RetentionIsPassedOnForTheHistoryToClamp) {
    struct Case {
        int64_t days;
        int64_t kept;
    };
    // The handler passes the days on as sent, and the history clamps them into 1 to 3650.
    for (const Case test : {Case{0, 1}, Case{-7, 1}, Case{90, 90}, Case{5000, 3650}}) {
        SCOPED_TRACE(test.days);
        FilterXPCHandler handler(*runtime, scheduler, true, 0);
        const uint64_t state = stateRevision(), traffic = runtime->trafficRevision().current();
        auto set = answer(), read = answer();
        handler.setRetentionDays(test.days, into<>(set));
        handler.retentionDaysWithReply(into<int64_t>(read));
        settle();
        EXPECT_EQ(set->calls, 1);
        EXPECT_EQ(set->values, "");
        EXPECT_EQ(read->values, std::to_string(test.kept));
        // Each set moves both revisions by one, even when the value is clamped to one already
        // stored.
        EXPECT_EQ(stateRevision(), state + 1);
        EXPECT_EQ(runtime->trafficRevision().current(), traffic + 1);
    }
}

TEST_F(FilterXPCHandlerTest, RulesAreSavedOnlyAgainstTheRevisionTheClientHeld) {
    enum class Expected { any, current, older };
    struct Case {
        const char* name;
        Data rules;
        Expected ifRevision;
        bool mayChange;
        bool locked;
        int64_t code;
    };
    // Codes: 0 saved, 1 stale revision, 2 refused for bad data, no right to change or a locking
    // policy.
    const Case cases[] = {
        {"any revision", ruleSetJSON, Expected::any, true, false, 0},
        {"the current revision", ruleSetJSON, Expected::current, true, false, 0},
        {"an older revision", ruleSetJSON, Expected::older, true, false, 1},
        {"not JSON", "{rules", Expected::any, true, false, 2},
        {"not a rule set", R"({"rules":"none"})", Expected::any, true, false, 2},
        {"no data", std::nullopt, Expected::any, true, false, 2},
        {"without the right to change", ruleSetJSON, Expected::any, false, false, 2},
        {"while the policy locks the rules", ruleSetJSON, Expected::any, true, true, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        OrganizationPolicy locking;
        locking.allowUserRules = false;
        runtime->applyPolicy(test.locked ? std::optional(locking) : std::nullopt);
        settle();
        const uint64_t current = runtime->state().versioned().load()->revision;
        const uint64_t state = stateRevision();
        // 0 means any revision; current passes the check and current - 1 fails it.
        const uint64_t sent = test.ifRevision == Expected::any ? 0 : test.ifRevision == Expected::current ? current : current - 1;

        FilterXPCHandler handler(*runtime, scheduler, test.mayChange, 0);
        auto reply = answer();
        handler.setRules(test.rules, sent, into<int64_t, uint64_t>(reply));
        EXPECT_EQ(reply->calls, 1);
        const bool saved = test.code == 0;
        // The second value is the new revision on a save, and 0 otherwise.
        EXPECT_EQ(reply->values, show(test.code) + "," + show(saved ? current + 1 : uint64_t{0}));
        EXPECT_EQ(stateRevision(), state + (saved ? 1 : 0));
        EXPECT_EQ(runtime->state().versioned().load()->revision, saved ? current + 1 : current);

        // What was saved is what a client reads back, with its revision.
        auto read = answer();
        // The read comes at once with the current revision, whether or not the save happened.
        handler.rulesWithReply(into<Data, uint64_t>(read));
        EXPECT_EQ(read->values, "data," + show(runtime->state().versioned().load()->revision));
        if (saved) {
            EXPECT_EQ(parsed(*read), json::parse(ruleSetJSON));
        }
    }
}

TEST_F(FilterXPCHandlerTest, APauseLastsAtMostADayAndOnlyAnAdministratorAllowedByThePolicyStartsOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    enum class Policy { none, allowsPause, forbidsPause };
    struct Case {
        double seconds;
        bool mayChange;
        Policy policy;
        std::optional<double> pausedFor;  // from now; none: not paused
        const char* line;                 // none: nothing logged and nothing changed
    };
    // Pauses are clamped to 86400 s, and with no policy an administrator may pause. A refused
    // pause leaves the running 1000 s pause and logs nothing. A zero, negative or NaN length
    // resumes, even from a caller without the right to change and under a policy that forbids
    // pausing.
    const Case cases[] = {
        {600, true, Policy::none, 600, "filtering paused"},
        {200000, true, Policy::none, 86400, "filtering paused"},
        {1e300, true, Policy::none, 86400, "filtering paused"},
        {infinity, true, Policy::none, 86400, "filtering paused"},
        {600, true, Policy::allowsPause, 600, "filtering paused"},
        {600, true, Policy::forbidsPause, 1000, nullptr},
        {600, false, Policy::none, 1000, nullptr},
        {-1, false, Policy::none, std::nullopt, "filtering resumed"},
        {0, false, Policy::forbidsPause, std::nullopt, "filtering resumed"},
        {nan, false, Policy::none, std::nullopt, "filtering resumed"},
        {-infinity, false, Policy::none, std::nullopt, "filtering resumed"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.seconds);
        std::optional<OrganizationPolicy> policy;
        if (test.policy != Policy::none) {
            policy.emplace();
            policy->allowPause = test.policy == Policy::allowsPause;
        }
        runtime->applyPolicy(policy);
        settle();
        // Paused for 1000 seconds already, so that both a shorter pause and a resume show.
        runtime->pausedUntil().store(clock.now() + 1000);
        const uint64_t state = stateRevision();
        sink.clear();

        FilterXPCHandler handler(*runtime, scheduler, test.mayChange, 501);
        auto reply = answer(), until = answer();
        handler.pauseFilteringWithSeconds(test.seconds, into<>(reply));
        handler.pausedUntilReply(into<double>(until));
        EXPECT_EQ(reply->calls, 1);
        // pausedUntil replies the end on the Unix scale, or 0 when not paused.
        EXPECT_EQ(until->values,
                  test.pausedFor ? show(ReferenceDate::toUnix(clock.now() + *test.pausedFor)) : std::string("0"));
        EXPECT_EQ(lifecycleLines(), test.line ? std::vector<std::string>{test.line} : std::vector<std::string>{});
        EXPECT_EQ(stateRevision(), state + (test.line ? 1 : 0));
    }
}

TEST_F(FilterXPCHandlerTest, TheLastPauseWinsAndEndsWhenItsTimeHasPassed) {
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    auto ignored = answer(), until = answer(), later = answer();
    handler.pauseFilteringWithSeconds(3600, into<>(ignored));
    // The second, shorter pause replaces the first; the longer one does not win.
    handler.pauseFilteringWithSeconds(60, into<>(ignored));
    handler.pausedUntilReply(into<double>(until));
    EXPECT_EQ(until->values, show(ReferenceDate::toUnix(clock.now() + 60)));
    // At exactly the end the pause is over, and pausedUntil replies 0.
    clock.advance(60);
    handler.pausedUntilReply(into<double>(later));
    EXPECT_EQ(later->values, "0");
    EXPECT_FALSE(runtime->isPaused(clock.now()));
}

TEST_F(FilterXPCHandlerTest, AListIsInstalledFromItsWellFormedLinesUnlessThePolicyKeepsItsId) {
    // custom-r becomes required, so an install under that id from the handler is refused.
    runtime->applyPolicy(requiring({"custom-r"}));
    settle();
    struct Case {
        const char* name;
        std::string id;
        Data domains;
        int64_t code;
    };
    // Codes: the count of domains read, or -1 when nothing is saved; with invalid bytes, the two
    // readable domains, b.example and c.example, give 2.
    const Case cases[] = {
        {"plain lines", "custom-b", "b.example\nc.example\n", 2},
        // The line with invalid bytes is dropped and the lines after it still read.
        {"invalid bytes", "custom-c", "b.example\nd\xff\xfex.example\n\xc3\nc.example\n", 2},
        {"no domain", "custom-d", "# just a comment\n\n", -1},
        {"no data", "custom-e", std::nullopt, -1},
        {"a list the policy requires", "custom-r", "r.example\n", -1},
    };
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto reply = answer();
        handler.installBlocklistWithId(test.id, "Name", "", test.domains, into<int64_t>(reply));
        settle();
        EXPECT_EQ(reply->values, show(test.code));
        // A file is written only for a positive count.
        EXPECT_EQ(std::filesystem::exists(listFile(test.id)), test.code > 0);
    }
}

TEST_F(FilterXPCHandlerTest, ANinthNewListFindsNoSlot) {
    // Seven more lists after setup's custom-a fill all eight slots.
    for (const char* id : {"custom-b", "custom-c", "custom-d", "custom-e", "custom-f", "custom-g", "custom-h"}) {
        listQueue.async([this, id] { runtime->saveList(id, "", "", "x.example\n"); });
    }
    settle();
    ASSERT_EQ(installedIDs().size(), 8u);
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    auto ninth = answer(), again = answer();
    handler.installBlocklistWithId("custom-i", "", "", "i.example\n", into<int64_t>(ninth));
    handler.installBlocklistWithId("custom-h", "", "", "h.example\ni.example\n", into<int64_t>(again));
    settle();
    // -2 for the ninth new id; replacing custom-h takes no slot and replies its two domains.
    EXPECT_EQ(ninth->values, "-2");
    EXPECT_EQ(again->values, "2");
}

// Each install holds its list's text while it waits for the list queue: a user has two under way
// at most, and one more is refused at once, while another user's install still waits its turn.
TEST_F(FilterXPCHandlerTest, AUsersListInstallsWaitTwoAtATime) {
    FilterXPCHandler administrator(*runtime, scheduler, true, 501);
    FilterXPCHandler another(*runtime, scheduler, true, 502);
    auto first = answer(), second = answer(), third = answer(), others = answer(), later = answer();
    administrator.installBlocklistWithId("custom-b", "B", "", "b.example\n", into<int64_t>(first));
    administrator.installBlocklistWithId("custom-c", "C", "", "c.example\n", into<int64_t>(second));
    administrator.installBlocklistWithId("custom-d", "D", "", "d.example\n", into<int64_t>(third));
    // The third install from the same user is refused at once with -1 and is not queued.
    EXPECT_EQ(third->calls, 1);
    EXPECT_EQ(third->values, "-1");
    another.installBlocklistWithId("custom-e", "E", "", "e.example\n", into<int64_t>(others));
    // Three jobs wait: two of user 501 and one of user 502.
    EXPECT_EQ(listQueue.pending(), 3u);
    settle();
    EXPECT_EQ(first->values, "1");
    EXPECT_EQ(second->values, "1");
    EXPECT_EQ(others->values, "1");
    // Once its installs ended, the user may send more.
    administrator.installBlocklistWithId("custom-d", "D", "", "d.example\n", into<int64_t>(later));
    settle();
    EXPECT_EQ(later->values, "1");
}

TEST_F(FilterXPCHandlerTest, InstalledListsAreSentInTheModelsJSON) {
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    auto installed = answer(), listed = answer();
    handler.installBlocklistWithId("custom-b", "B", "https://b.example/list.txt", "b.example\nc.example\n",
                                   into<int64_t>(installed));
    settle();
    handler.installedBlocklistsWithReply(into<Data>(listed));
    // Two lists, setup's custom-a and custom-b; updated is a time, so it is checked as a number
    // and removed before comparing.
    json lists = parsed(*listed);
    ASSERT_EQ(lists.size(), 2u);
    for (json& list : lists) {
        EXPECT_TRUE(list.at("updated").is_number());
        list.erase("updated");
    }
    EXPECT_EQ(lists.back(),
              json::parse(R"({"id":"custom-b","domainCount":2,"name":"B","sourceURL":"https://b.example/list.txt"})"));
}

TEST_F(FilterXPCHandlerTest, AListThePolicyRequiresStaysAndTheRefusalComesAtOnce) {
    runtime->applyPolicy(requiring({"custom-a"}));
    settle();
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    const uint64_t state = stateRevision();
    auto reply = answer();
    // The refusal comes inside the call, and nothing is queued.
    handler.removeBlocklistWithId("custom-a", into<>(reply));
    EXPECT_EQ(reply->calls, 1);
    EXPECT_EQ(listQueue.pending(), 0u);
    settle();
    EXPECT_TRUE(std::filesystem::exists(listFile("custom-a")));
    EXPECT_EQ(stateRevision(), state);
}

TEST_F(FilterXPCHandlerTest, ThePolicyInForceIsSentInTheModelsJSON) {
    OrganizationPolicy policy = requiring({"custom-a"});
    policy.organization = "Acme";
    policy.allowPause = true;
    runtime->applyPolicy(policy);
    settle();
    FilterXPCHandler handler(*runtime, scheduler, false, 501);
    auto reply = answer();
    handler.organizationPolicyWithReply(into<Data>(reply));
    EXPECT_EQ(parsed(*reply), json::parse(R"({"organization":"Acme","blockedDomains":[],"allowedDomains":[],
        "blockedApps":[],"requiredBlocklists":["custom-a"],"blocklistURLs":[],"blockNewApps":false,
        "blockEverything":false,"allowLocalNetwork":false,"allowPause":true,"allowUserRules":true})"));
}

TEST_F(FilterXPCHandlerTest, ProfilesAreStoredOnlyWhenTheyDecodeAndTheRulesAreNotLocked) {
    struct Case {
        const char* name;
        Data profiles;
        bool locked;
        bool saved;
    };
    // An empty profile list without an activeID does not decode; a blockEverything policy locks
    // the rules, so even valid profiles are refused.
    const Case cases[] = {
        {"not profiles", R"({"profiles":[]})", false, false},
        {"no data", std::nullopt, false, false},
        {"while the policy locks the rules", profilesJSON, true, false},
        {"profiles", profilesJSON, false, true},
    };
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        OrganizationPolicy locking;
        locking.blockEverything = true;
        runtime->applyPolicy(test.locked ? std::optional(locking) : std::nullopt);
        settle();
        const uint64_t state = stateRevision();
        auto reply = answer(), read = answer();
        handler.setProfiles(test.profiles, into<bool>(reply));
        handler.profilesWithReply(into<Data>(read));
        EXPECT_EQ(reply->values, show(test.saved));
        // A saved set bumps the state once; a refused one leaves it.
        EXPECT_EQ(stateRevision(), state + (test.saved ? 1 : 0));
        // The stored bytes come back as sent, undecoded.
        EXPECT_EQ(read->data, test.saved ? Data(profilesJSON) : std::nullopt);
    }
}

// `depth` arrays one inside the other.
std::string nestedArrays(int depth) {
    // nestedArrays(3) is "[[[]]]", three levels deep.
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text.append(piece);
    return text;
}

// `count` zeros, as the elements of an array.
std::string zeros(size_t count) {
    // zeros(3) is "0,0,0", and zeros(0) is empty.
    return count == 0 ? std::string() : "0" + repeated(",0", count - 1);
}

// A name of one user-perceived character that takes `bytes` bytes: a letter under accents.
std::string heapedCharacter(size_t bytes) {
    // Starts at one byte and adds two-byte pairs while they fit, so heapedCharacter(6) is 5 bytes
    // and the result for bound + 2 exceeds the bound by at least one byte.
    std::string text = "a";
    while (text.size() + 2 <= bytes) text += "\xCC\x81";
    return text;
}

TEST_F(FilterXPCHandlerTest, RulesNestedTooDeeplyOrWithAnOverLongTextAreRefusedAsAWhole) {
    const auto withDomain = [](size_t bytes) {
        // One block rule whose domain is bytes letters long.
        return R"({"rules":[{"action":"block","domain":")" + std::string(bytes, 'd') + R"("}]})";
    };
    struct Case {
        const char* name;
        std::string rules;
        bool saved;
    };
    // The document object is one level, so maxDepth - 1 arrays inside it reach maxDepth levels in
    // all, and maxDepth arrays exceed it.
    const Case cases[] = {
        {"a domain at the bound", withDomain(UserTextLimits::domain), true},
        {"a domain over the bound", withDomain(UserTextLimits::domain + 1), false},
        {"an app identifier over the bound",
         R"({"rules":[{"action":"allow","app":{"signer":{"unverified":{}},"identifier":")" +
             std::string(UserTextLimits::appIdentifier + 1, 'p') + R"("}}]})",
         false},
        {"a switched-on list id over the bound",
         R"({"rules":[],"enabledLists":[")" + std::string(UserTextLimits::listID + 1, 'l') + R"("]})", false},
        {"nesting at the bound", R"({"rules":[],"unknown":)" + nestedArrays(JSONDocument::maxDepth - 1) + "}",
         true},
        {"nesting over the bound", R"({"rules":[],"unknown":)" + nestedArrays(JSONDocument::maxDepth) + "}",
         false},
        {"ten million brackets", nestedArrays(10000000), false},
        // The document, its two arrays and the zeros: every value counts.
        {"values at the bound", R"({"rules":[],"unknown":[)" + zeros(JSONDocument::maxValues - 3) + "]}",
         true},
        {"a value over the bound", R"({"rules":[],"unknown":[)" + zeros(JSONDocument::maxValues - 2) + "]}",
         false},
        {"64 MiB of empty objects", R"({"rules":[{})" + repeated(",{}", (64u << 20) / 3) + "]}", false},
    };
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const uint64_t revision = runtime->state().versioned().load()->revision;
        const uint64_t state = stateRevision();
        auto reply = answer();
        handler.setRules(test.rules, 0, into<int64_t, uint64_t>(reply));
        // A refused document replies 2,0 whichever bound it broke; a saved one gets the next
        // revision.
        EXPECT_EQ(reply->values, test.saved ? "0," + show(revision + 1) : std::string("2,0"));
        EXPECT_EQ(stateRevision(), state + (test.saved ? 1 : 0));
    }
}

TEST_F(FilterXPCHandlerTest, AListWithAnOverLongNameOrAddressIsRefusedBeforeItIsQueued) {
    struct Case {
        const char* name;
        std::string listName;
        std::string address;
        int64_t code;
    };
    // letters is exactly the name bound in bytes.
    const std::string letters(UserTextLimits::name, 'n');
    const Case cases[] = {
        {"a name at the bound", letters, "https://b.example/list.txt", 1},
        {"a name over the bound", letters + "n", "", -1},
        // One character, so cutting names to 100 characters would keep all of it.
        {"one character over the bound", heapedCharacter(UserTextLimits::name + 2), "", -1},
        {"an address at the bound", "B",
         "https://b.example/" + std::string(UserTextLimits::address - 18, 'p'), 1},
        {"an address over the bound", "B",
         "https://b.example/" + std::string(UserTextLimits::address - 17, 'p'), -1},
    };
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Removing custom-b first gives every case the same start: no file and a free slot.
        runtime->removeList("custom-b", {});
        settle();
        auto reply = answer();
        handler.installBlocklistWithId("custom-b", test.listName, test.address, "b.example\n",
                                       into<int64_t>(reply));
        // Refusals come inside the call, before anything is queued.
        if (test.code < 0) {
            EXPECT_EQ(reply->calls, 1);
            EXPECT_EQ(listQueue.pending(), 0u);
        }
        settle();
        EXPECT_EQ(reply->values, show(test.code));
        EXPECT_EQ(std::filesystem::exists(listFile("custom-b")), test.code > 0);
    }
}

TEST_F(FilterXPCHandlerTest, ProfilesNestedTooDeeplyOrWithAnOverLongTextAreNotStored) {
    // A one-profile document with the given name and rules.
    const auto named = [](const std::string& name, const std::string& rules = R"({"rules":[]})") {
        return R"({"profiles":[{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":")" + name +
               R"(","rules":)" + rules + R"(}],"activeID":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})";
    };
    struct Case {
        const char* name;
        std::string profiles;
        bool saved;
    };
    const Case cases[] = {
        {"a name at the bound", named(std::string(UserTextLimits::name, 'n')), true},
        // Nine levels, the most any document of the filter has.
        {"the deepest document",
         named("Home", R"({"rules":[{"action":"allow","app":{"signer":{"team":{"_0":"TEAM000001"}},)"
                       R"("identifier":"org.example.app"}}]})"),
         true},
        {"a name over the bound", named(std::string(UserTextLimits::name + 1, 'n')), false},
        {"one character over the bound", named(heapedCharacter(UserTextLimits::name + 2)), false},
        {"a domain over the bound",
         named("Home", R"({"rules":[{"action":"block","domain":")" +
                           std::string(UserTextLimits::domain + 1, 'd') + R"("}]})"),
         false},
        {"nesting over the bound",
         named("Home", R"({"rules":[],"x":)" + nestedArrays(JSONDocument::maxDepth) + "}"), false},
    };
    FilterXPCHandler handler(*runtime, scheduler, true, 0);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case starts with no stored profiles, so the file's presence shows whether this case
        // saved.
        std::filesystem::remove(root / "profiles.json");
        auto reply = answer();
        handler.setProfiles(test.profiles, into<bool>(reply));
        EXPECT_EQ(reply->values, show(test.saved));
        EXPECT_EQ(std::filesystem::exists(root / "profiles.json"), test.saved);
    }
}

TEST_F(FilterXPCHandlerTest, OneUsersFloodOfTrafficQueriesDelaysAnothersByTwoQueriesAtMost) {
    // What answered, in order: the viewer of each traffic reply.
    auto order = std::make_shared<std::vector<uint32_t>>();
    // Each reply records which viewer it answered.
    const auto noting = [order](uint32_t viewer) {
        return TovrinFilterXPC::Reply<Data>([order, viewer](Data) { order->push_back(viewer); });
    };
    // Sixteen connections of one user, each with all 64 of its unanswered requests.
    std::vector<std::unique_ptr<FilterXPCHandler>> flooding;
    for (int connection = 0; connection < 16; ++connection) {
        flooding.push_back(std::make_unique<FilterXPCHandler>(*runtime, scheduler, false, 501));
        for (int request = 0; request < 64; ++request) flooding.back()->trafficRecordsSince(0, noting(501));
    }
    // The history's queries wait for their turn, not in the scheduler.
    EXPECT_EQ(scheduler.pendingStarted(), 1u);
    FilterXPCHandler rootConnection(*runtime, scheduler, true, 0);
    rootConnection.trafficRecordsSince(0, noting(0));
    settle();
    // All 1025 queries are answered; user 0's single query comes at index 2 or earlier, behind at
    // most two of user 501's 1024.
    ASSERT_EQ(order->size(), 16u * 64u + 1u);
    const auto rootAnswer = std::find(order->begin(), order->end(), 0u) - order->begin();
    EXPECT_LE(rootAnswer, 2);
}

TEST_F(FilterXPCHandlerTest, WorkStartedByAConnectionRepliesAfterItsHandlerIsGone) {
    std::vector<Answers> answers;
    for (int i = 0; i < 6; ++i) answers.push_back(answer());
    {
        FilterXPCHandler handler(*runtime, scheduler, true, 501);
        // Four calls that finish in scheduler tasks and two that finish as list-queue jobs, all
        // started before the handler goes away.
        handler.trafficRecordsSince(0, into<Data>(answers[0]));
        handler.insightsWithReply(into<Data>(answers[1]));
        handler.setRetentionDays(7, into<>(answers[2]));
        handler.resetTrafficWithReply(into<>(answers[3]));
        handler.installBlocklistWithId("custom-b", "B", "", "b.example\n", into<int64_t>(answers[4]));
        handler.removeBlocklistWithId("custom-a", into<>(answers[5]));
    }
    // The handler is gone and no reply has come yet.
    for (const Answers& answer : answers) EXPECT_EQ(answer->calls, 0);
    settle();
    for (const Answers& answer : answers) EXPECT_EQ(answer->calls, 1);
    // The install still counted its one domain, and custom-a's removal ran, leaving only custom-b.
    EXPECT_EQ(answers[4]->values, "1");
    EXPECT_EQ(installedIDs(), std::vector<std::string>{"custom-b"});
}

}  // namespace
}  // namespace tovrin
