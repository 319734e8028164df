#pragma once

#include <cstdint>
#include <optional>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinCore/values/Date.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// The control protocol of one accepted connection, over the process's runtime. It keeps only the
// two facts fixed when the connection was accepted: whether its user may change settings, and
// whose traffic it may see. Requests arrive one at a time on the connection's queue; those that
// would wait for the traffic history run as tasks on `tasks`, in their user's turn among all
// users' such requests (the runtime's TrafficQueryQueue), list changes on the runtime's list
// queue, and the rest are answered before the method returns.
class FilterXPCHandler final : public TovrinFilterXPC {
  public:
    // The longest pause a client can ask for.
    static constexpr double maximumPauseSeconds = 86400;

    FilterXPCHandler(FilterRuntime& runtime, Scheduler& tasks, bool mayChange, uint32_t viewer);

    bool mayChange() const { return mayChange_; }
    uint32_t viewer() const { return viewer_; }

    // A client's `since` (seconds since 1970) as a date: none ("no limit") unless it is a finite
    // number above 0 and at most 2^53.
    static std::optional<Date> sinceDate(double secondsSince1970);

    void statusWithReply(Reply<uint64_t, uint64_t> reply) override;
    void trafficRecordsSince(double since, Reply<Data> reply) override;
    void trafficChangesSince(double since, uint64_t epoch, uint64_t sequence, int64_t fromHour,
                             Reply<Data> reply) override;
    void trafficTimelineSince(double since, Reply<Data> reply) override;
    void retentionDaysWithReply(Reply<int64_t> reply) override;
    void setRetentionDays(int64_t days, Reply<> reply) override;
    void rulesWithReply(Reply<Data, uint64_t> reply) override;
    void setRules(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t> reply) override;
    void listBlocksAfter(int64_t sequence, Reply<Data> reply) override;
    void insightsWithReply(Reply<Data> reply) override;
    void resetTrafficWithReply(Reply<> reply) override;
    void installBlocklistWithId(std::string id, std::string name, std::string url, Data domains,
                                Reply<int64_t> reply) override;
    void removeBlocklistWithId(std::string id, Reply<> reply) override;
    void installedBlocklistsWithReply(Reply<Data> reply) override;
    void organizationPolicyWithReply(Reply<Data> reply) override;
    void mayChangeWithReply(Reply<bool> reply) override;
    void profilesWithReply(Reply<Data> reply) override;
    void setProfiles(Data profiles, Reply<bool> reply) override;
    void pauseFilteringWithSeconds(double seconds, Reply<> reply) override;
    void pausedUntilReply(Reply<double> reply) override;
    void setRulesNamingUnapplied(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t, Data> reply) override;

  private:
    // Runs work that waits for the traffic history as a task on `tasks`, in the viewer's turn.
    void queueTrafficQuery(Work query);

    FilterRuntime& runtime_;
    Scheduler& tasks_;
    const bool mayChange_;
    const uint32_t viewer_;
};

}  // namespace tovrin
