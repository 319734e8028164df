/*
 * Each override records its call with the arguments it was given and then invokes the reply at
 * once with constants. The answers depend on nothing except the constructor's mayChange flag.
 * Calls go into one vector under a mutex, so replies sent from several threads all land there, in
 * the order their locks were taken. calls() hands the test a snapshot.
 */
#pragma once

// A control protocol handler for tests: it records every call with its arguments and answers each
// method with fixed values, so that a test sees what a client's request became on the filter's
// side and what the client made of the reply.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TovrinCore/TovrinFilterXPC.h"

namespace tovrin::test {

class RecordingFilterXPC final : public TovrinFilterXPC {
  public:
    // The selector string has one colon per parameter, reply included, while arguments holds only
    // the values before the reply, in parameter order.
    struct Call {
        std::string selector;
        std::vector<ControlValue> arguments;
    };

    explicit RecordingFilterXPC(bool mayChange = false) : mayChange_(mayChange) {}

    // Returns a copy taken under the lock, so a test can inspect it while other threads are still
    // recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The fixed answers.
    static constexpr uint64_t trafficRevision = 11;
    // Tests compare what the client reports against these values rather than against literals.
    static constexpr uint64_t stateRevision = 22;
    static constexpr double pauseEnd = 1700000000.5;
    static inline const std::string recordsJSON = R"([{"host":"example.com"}])";
    static inline const std::string rulesJSON = R"({"rules":[]})";
    // 0xFF never occurs in valid UTF-8, so this answer is neither JSON nor UTF-8 text.
    static inline const std::string profilesBytes = "not JSON \xFF";
    static inline const std::string unappliedJSON = "[]";

    void statusWithReply(Reply<uint64_t, uint64_t> reply) override {
        record("statusWithReply:");
        reply(trafficRevision, stateRevision);
    }
    void trafficRecordsSince(double since, Reply<Data> reply) override {
        record("trafficRecordsSince:reply:", since);
        reply(recordsJSON);
    }
    void trafficChangesSince(double since, uint64_t epoch, uint64_t sequence, int64_t fromHour,
                             Reply<Data> reply) override {
        record("trafficChangesSince:epoch:sequence:fromHour:reply:", since, epoch, sequence, fromHour);
        reply(R"({"epoch":5})");
    }
    void trafficTimelineSince(double since, Reply<Data> reply) override {
        record("trafficTimelineSince:reply:", since);
        reply("[]");
    }
    void retentionDaysWithReply(Reply<int64_t> reply) override {
        record("retentionDaysWithReply:");
        reply(30);
    }
    void setRetentionDays(int64_t days, Reply<> reply) override {
        record("setRetentionDays:reply:", days);
        reply();
    }
    void rulesWithReply(Reply<Data, uint64_t> reply) override {
        record("rulesWithReply:");
        reply(rulesJSON, 41);
    }
    void setRules(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t> reply) override {
        record("setRules:ifRevision:reply:", std::move(rules), ifRevision);
        reply(0, 42);
    }
    void listBlocksAfter(int64_t sequence, Reply<Data> reply) override {
        record("listBlocksAfter:reply:", sequence);
        reply("[]");
    }
    void insightsWithReply(Reply<Data> reply) override {
        record("insightsWithReply:");
        reply("[]");
    }
    void resetTrafficWithReply(Reply<> reply) override {
        record("resetTrafficWithReply:");
        reply();
    }
    void installBlocklistWithId(std::string id, std::string name, std::string url, Data domains,
                                Reply<int64_t> reply) override {
        record("installBlocklistWithId:name:url:domains:reply:", std::move(id), std::move(name), std::move(url),
               std::move(domains));
        // The same flag picks the answers of mayChangeWithReply and setProfiles. Here 3 is
        // returned when changes are allowed and -1 when they are not.
        reply(mayChange_ ? 3 : -1);
    }
    void removeBlocklistWithId(std::string id, Reply<> reply) override {
        record("removeBlocklistWithId:reply:", std::move(id));
        reply();
    }
    void installedBlocklistsWithReply(Reply<Data> reply) override {
        record("installedBlocklistsWithReply:");
        reply("[]");
    }
    void organizationPolicyWithReply(Reply<Data> reply) override {
        record("organizationPolicyWithReply:");
        // Answers with no data at all, which the client receives differently from an empty string.
        reply(std::nullopt);
    }
    void mayChangeWithReply(Reply<bool> reply) override {
        record("mayChangeWithReply:");
        reply(mayChange_);
    }
    void profilesWithReply(Reply<Data> reply) override {
        record("profilesWithReply:");
        reply(profilesBytes);
    }
    void setProfiles(Data profiles, Reply<bool> reply) override {
        record("setProfiles:reply:", std::move(profiles));
        reply(mayChange_);
    }
    void pauseFilteringWithSeconds(double seconds, Reply<> reply) override {
        record("pauseFilteringWithSeconds:reply:", seconds);
        reply();
    }
    void pausedUntilReply(Reply<double> reply) override {
        record("pausedUntilReply:");
        reply(pauseEnd);
    }
    void setRulesNamingUnapplied(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t, Data> reply) override {
        // The selector differs from setRules' only in its last part, so a test can tell which of
        // the two calls the client made.
        record("setRules:ifRevision:replyNamingUnapplied:", std::move(rules), ifRevision);
        reply(0, 42, unappliedJSON);
    }

  private:
    // Arguments are taken by value and moved in. in_place_type fixes each ControlValue's
    // alternative to the parameter's declared type, so int64_t and uint64_t stay distinct instead
    // of converting. The fold fills values in parameter order, and the lock is held only for the
    // push.
    template <class... Arguments>
    void record(std::string selector, Arguments... arguments) {
        std::vector<ControlValue> values;
        (values.emplace_back(std::in_place_type<Arguments>, std::move(arguments)), ...);
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(selector), std::move(values)});
    }

    const bool mayChange_;
    // Mutable so that calls(), which is const, can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace tovrin::test
