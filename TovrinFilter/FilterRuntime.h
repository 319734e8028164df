#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/flow/AllowedQUICFlows.h"
#include "TovrinCore/flow/DNSCache.h"
#include "TovrinCore/flow/PendingFlowData.h"
#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/FilterState.h"
#include "TovrinCore/policy/InstalledBlocklist.h"
#include "TovrinCore/policy/RuleAdmission.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/traffic/FlowEvent.h"
#include "TovrinCore/traffic/SerialTrafficAggregator.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AtomicCounter.h"
#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinFilter/BlocklistStorage.h"
#include "TovrinFilter/FlowEventStream.h"
#include "TovrinFilter/ListInstallShares.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinFilter/ProcessIdentityCache.h"
#include "TovrinFilter/RulesFiles.h"
#include "TovrinFilter/TrafficQueryQueue.h"
#include "TovrinPlatform/https/HttpsClient.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/Clock.h"
#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/system/SerialQueue.h"
#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// The owner of all live state of the filter: the rules, lists and policy with their compiled
// index, the installed-list records, the list queue, the pause deadline, the two revision
// counters, the process identities and app versions, the DNS cache, the held first bytes of
// flows, the traffic history and the stream of flow events into it. The flow path and the control
// interface reach the state through it.
//
// The flow path reads only atomic cells and never waits: the rule index, the pause deadline, the
// identities, the versions, the DNS cache's published table and the held bytes. Writers go
// through the cells, FilterState's writer lock, the serial list queue, or the aggregator, which
// runs one operation at a time.
//
// Background work runs on the scheduler: the event consumer (a pass within eventBatchDelay of
// the first event that waits, at once when many wait), the flush every 10 seconds, and from
// start() the expiry of temporary rules every 15 seconds and the policy-list downloads, a run at
// once and another 3600 seconds after each run ends. Each loop sleeps first and acts second, and
// none is ever cancelled.
//
// The process has one instance, shared(); tests build their own with doubles of the platform.
class FilterRuntime {
  public:
    // The platform parts the runtime works through, each outliving it.
    struct Platform {
        const Clock& clock;
        SerialQueue& listQueue;  // serial; in the process "Tovrin.filter.blocklists", utility priority
        Scheduler& scheduler;
        LogHandles& log;
        const ApplicationSupport& storage;
        const BundleSettings& bundle;
        HttpsClient& https;
    };

    using AppVersions = absl::flat_hash_map<AppIdentity, std::string, KeyedHash>;

    static constexpr int64_t dnsCacheCapacity = 8192;
    static constexpr DNSCache::TTLRange dnsTTLRange{300, 86400};
    static constexpr size_t maxPendingKeys = 20000;
    static constexpr size_t maxOpenFlows = 20000;
    static constexpr size_t eventCapacity = FlowEventStream::defaultCapacity;
    // How long flow events may wait for the consumer: its passes take a busy spell's events
    // together, one wake-up each, instead of waking it for every decision.
    static constexpr double eventBatchDelay = 0.02;
    static constexpr double flushInterval = 10;
    static constexpr double expiryInterval = 15;
    static constexpr double policyListInterval = 3600;

    // List-save codes besides a count of saved domains.
    static constexpr int64_t listNotSaved = -1;
    static constexpr int64_t listLimitReached = -2;

    // Loads the stored rules, builds the filter state, opens the traffic history on
    // "traffic.sqlite" in the storage folder (in memory until a flush opens it when it cannot be
    // opened now), and starts the event consumer and the flush loop.
    explicit FilterRuntime(Platform platform);
    FilterRuntime(const FilterRuntime&) = delete;
    FilterRuntime& operator=(const FilterRuntime&) = delete;

    // The process's runtime, over the Linux platform: made on first use (concurrent first uses
    // wait for the one construction) and never destroyed.
    static FilterRuntime& shared();

    // Loads the installed lists on the list queue and starts the policy-list downloads and the
    // expiry of temporary rules. Called once, right after construction; returns at once.
    void start();

    FilterState& state() { return state_; }
    const FilterState& state() const { return state_; }
    // The records of the lists last loaded, in load order.
    const AtomicSnapshot<std::vector<InstalledBlocklist>>& installedLists() const { return installedLists_; }
    SerialQueue& listQueue() const { return platform_.listQueue; }
    // The end of the current pause; the distant past when not paused.
    AtomicSnapshot<Date>& pausedUntil() { return pausedUntil_; }
    AtomicCounter& stateRevision() { return stateRevision_; }
    AtomicCounter& trafficRevision() { return trafficRevision_; }
    ProcessIdentityCache& identities() { return identities_; }
    // The last version seen per app.
    AtomicSnapshot<AppVersions>& versions() { return versions_; }
    DNSCache& dnsCache() { return dnsCache_; }
    PendingFlowData& pending() { return pending_; }
    // The first bytes the servers of watched TLS flows sent, kept as pending() keeps the clients'.
    PendingFlowData& serverFirstBytes() { return serverFirstBytes_; }
    AllowedQUICFlows& allowedQUIC() { return allowedQUIC_; }
    SerialTrafficAggregator& traffic() { return traffic_; }
    // Where the control interface's requests for the history wait, users taking turns.
    TrafficQueryQueue& trafficQueries() { return trafficQueries_; }
    // The control interface's list installs under way on the list queue, by user.
    ListInstallShares& listInstalls() { return listInstalls_; }
    // Where the flow path yields its verdicts and byte reports.
    FlowEventStream& events() { return events_; }
    const RulesFiles& rulesFiles() const { return rulesFiles_; }
    LogHandles& log() const { return platform_.log; }
    // The settings the process was installed with.
    const BundleSettings& bundle() const { return platform_.bundle; }
    const Clock& clock() const { return platform_.clock; }

    // Filtering is paused exactly while the deadline lies strictly after `now`.
    bool isPaused(Date now) const { return *pausedUntil_.load() > now; }

    // Ends list loading for good, from any thread: a load under way stops before its next file,
    // and later loads read none. For a process that is stopping, so that the stop does not wait
    // for every list to load.
    void stopListLoading() { listLoadingStopped_.store(true, std::memory_order_relaxed); }

    // Installs the organization's policy (none: no policy). A policy equal to the one in force
    // changes nothing; a change bumps the state revision, starts a download run, ends a pause the
    // new policy does not allow, and is logged.
    void applyPolicy(std::optional<OrganizationPolicy> policy);

    // The lists below run on the list queue only.

    // Loads the installed lists from disk (those the policy requires first), compiles and
    // installs them, and publishes their records. False when a stop of the list loading ended it
    // before every list was read: nothing is installed then.
    bool reloadLists();
    // Saves a list and reloads the lists; the number of domains saved, listNotSaved, or
    // listLimitReached when no slot is free for a new id.
    int64_t saveList(std::string_view id, std::string_view name, std::string_view url, std::string_view text);
    // saveList for a list the companion app installs. A list the policy requires is refused
    // (listNotSaved): the policy's downloads keep it. A new id is refused (listLimitReached)
    // when it would leave fewer free slots than the policy's lists that are still to come.
    int64_t saveUserList(std::string_view id, std::string_view name, std::string_view url,
                         std::string_view text);

    // Deletes a list's files and reloads the lists on the list queue, then calls the completion
    // there. Returns at once.
    void removeList(std::string id, Work completion);

    // Replaces the user's rules when the expected revision (none: any) still holds. The rules
    // saved that will not be applied get an error line each and, when `unapplied` is given, are
    // put there.
    FilterState::SetResult replaceRules(RuleSet rules, std::optional<uint64_t> ifRevision,
                                        std::vector<RuleAdmission::Unapplied>* unapplied = nullptr);

    // One run of the policy-list downloads; `done` is called when it has ended. Returns at once.
    void fetchPolicyLists(Work done = {});

    // Forgets the traffic history for the control interface; a failure is logged (the deletes
    // are redone before the next write). Bumps the traffic revision either way.
    bool resetTraffic();

    // Writes the traffic history (the flush loop's step, and the stop's last write): logs the
    // database opening when it opens only now, and `failure` at error level when the write failed.
    bool flushTraffic(const char* failure);

  private:
    FilterRuntime(Platform platform, RuleSet stored);

    const Logger& lifecycle() const { return platform_.log.lifecycleLogger; }
    // An error line for each rule of a list of `count` that the index will not apply, naming its
    // position, the reason and the rule.
    void reportUnappliedRules(const std::vector<RuleAdmission::Unapplied>& left, int64_t count) const;
    std::vector<std::string> requiredListIDs() const;
    // At start: an error line for each enabled list that did not load, which blocks nothing.
    // Later loads follow installs and removals, and a list may be enabled before it arrives.
    void reportUnloadedEnabledLists() const;

    // One pass of the event consumer: applies waiting events until none waits.
    void consumeEvents();
    void scheduleFlush();
    void scheduleExpiry();
    void fetchPolicyListsPeriodically();

    Platform platform_;
    RulesFiles rulesFiles_;
    BlocklistStorage listFiles_;

    AtomicSnapshot<std::vector<InstalledBlocklist>> installedLists_;
    AtomicSnapshot<Date> pausedUntil_;
    AtomicCounter stateRevision_;
    ProcessIdentityCache identities_;
    AtomicSnapshot<AppVersions> versions_;
    DNSCache dnsCache_;
    PendingFlowData pending_;
    PendingFlowData serverFirstBytes_;
    AllowedQUICFlows allowedQUIC_;
    FilterState state_;
    SerialTrafficAggregator traffic_;
    TrafficQueryQueue trafficQueries_;
    ListInstallShares listInstalls_;
    FlowEventStream events_;
    AtomicCounter trafficRevision_;

    std::atomic<bool> listLoadingStopped_ = false;

    // The consumer's batch: one pass runs at a time, so it is reused without a lock.
    std::vector<FlowEvent> consumed_;
};

}  // namespace tovrin
