#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <absl/functional/any_invocable.h>

#include "TovrinCore/ControlReplier.h"
#include "TovrinCore/ControlRequest.h"
#include "TovrinCore/ControlValue.h"

namespace tovrin {

// The control protocol between the filter and its clients. Every method returns at once and
// answers through its reply, which the implementation calls exactly once on every path, refusals
// included; a refused change is answered like a change that did nothing. Dates inside JSON replies
// are seconds since 2001-01-01 UTC; `since` arguments and the pause end are seconds since
// 1970-01-01 UTC. "Data" values are bytes that may be absent.
//
// The filter implements it once per connection; clients reach it through the request numbers and
// value kinds of shape(), which are fixed: a method keeps its number and its kinds for good.
class TovrinFilterXPC {
  public:
    template <class... Values>
    using Reply = absl::AnyInvocable<void(Values...)>;
    using Data = ControlData;

    // The methods in declaration order, by their request numbers.
    enum class Method : uint8_t {
        status = 1,
        trafficRecords = 2,
        trafficChanges = 3,
        trafficTimeline = 4,
        retentionDays = 5,
        setRetentionDays = 6,
        rules = 7,
        setRules = 8,
        listBlocks = 9,
        insights = 10,
        resetTraffic = 11,
        installBlocklist = 12,
        removeBlocklist = 13,
        installedBlocklists = 14,
        organizationPolicy = 15,
        mayChange = 16,
        profiles = 17,
        setProfiles = 18,
        pauseFiltering = 19,
        pausedUntil = 20,
        setRulesNamingUnapplied = 21,
    };
    static constexpr uint8_t methodCount = 21;

    // A method's selector and the kinds of its arguments and of its reply.
    struct Shape {
        Method method;
        std::string_view selector;
        std::span<const ControlValueKind> arguments;
        std::span<const ControlValueKind> reply;
    };
    // The shape of a request number; none outside 1 to 21.
    static const Shape* shape(uint8_t method);

    virtual ~TovrinFilterXPC() = default;

    // 1: the traffic revision, then the state revision.
    virtual void statusWithReply(Reply<uint64_t, uint64_t> reply) = 0;
    // 2: JSON array of traffic records.
    virtual void trafficRecordsSince(double since, Reply<Data> reply) = 0;
    // 3: JSON change feed; epoch 0 means the client holds nothing.
    virtual void trafficChangesSince(double since, uint64_t epoch, uint64_t sequence, int64_t fromHour,
                                     Reply<Data> reply) = 0;
    // 4: JSON array of timeline buckets.
    virtual void trafficTimelineSince(double since, Reply<Data> reply) = 0;
    // 5
    virtual void retentionDaysWithReply(Reply<int64_t> reply) = 0;
    // 6
    virtual void setRetentionDays(int64_t days, Reply<> reply) = 0;
    // 7: JSON rule set and its revision.
    virtual void rulesWithReply(Reply<Data, uint64_t> reply) = 0;
    // 8: a TovrinXPC::SetRulesResult code and the new revision; expected revision 0 means any.
    virtual void setRules(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t> reply) = 0;
    // 9: JSON array of list blocks after a sequence number.
    virtual void listBlocksAfter(int64_t sequence, Reply<Data> reply) = 0;
    // 10: JSON array of insights.
    virtual void insightsWithReply(Reply<Data> reply) = 0;
    // 11
    virtual void resetTrafficWithReply(Reply<> reply) = 0;
    // 12: the number of domains saved, or -1 (not saved) or -2 (eight lists installed, new id).
    virtual void installBlocklistWithId(std::string id, std::string name, std::string url, Data domains,
                                        Reply<int64_t> reply) = 0;
    // 13
    virtual void removeBlocklistWithId(std::string id, Reply<> reply) = 0;
    // 14: JSON array of installed lists.
    virtual void installedBlocklistsWithReply(Reply<Data> reply) = 0;
    // 15: JSON policy, absent when there is none.
    virtual void organizationPolicyWithReply(Reply<Data> reply) = 0;
    // 16
    virtual void mayChangeWithReply(Reply<bool> reply) = 0;
    // 17: the bytes of the profiles file, absent when there is none.
    virtual void profilesWithReply(Reply<Data> reply) = 0;
    // 18
    virtual void setProfiles(Data profiles, Reply<bool> reply) = 0;
    // 19: a positive duration pauses (at most a day), anything else resumes.
    virtual void pauseFilteringWithSeconds(double seconds, Reply<> reply) = 0;
    // 20: the end of the pause, or 0 when not paused.
    virtual void pausedUntilReply(Reply<double> reply) = 0;
    // 21: setRules (8), whose reply also names the rules that were saved but will not be applied
    // (a JSON array, empty when every rule is applied; absent unless saved). Method 8 stays for
    // clients that know only its reply.
    virtual void setRulesNamingUnapplied(Data rules, uint64_t ifRevision,
                                         Reply<int64_t, uint64_t, Data> reply) = 0;

    // Calls the method a request names with its arguments, and turns the method's reply into
    // `reply`'s values. A request whose number or argument kinds fit no method reaches no method,
    // and `reply` then goes unanswered.
    static void deliver(TovrinFilterXPC& handler, ControlRequest request, ControlReplier reply);
};

}  // namespace tovrin
