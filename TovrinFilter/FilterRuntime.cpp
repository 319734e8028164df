/*
 * Builds and runs the filter's one live runtime. The constructor wires the rules files, list
 * storage, filter state, traffic aggregator and event stream together and starts the flush loop.
 * start() sets off the first list load, the policy-list downloads and rule expiry. Each background
 * loop arms its next run from inside its own callback. Saving, removing and reloading lists all
 * run on the list queue and end in reloadLists, which compiles every installed list into one index
 * and publishes it with the records. Every change readers should notice bumps stateRevision_ or
 * trafficRevision_.
 */
#include "TovrinFilter/FilterRuntime.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/values/SystemApps.h"
#include "TovrinCore/values/TovrinApps.h"
#include "TovrinFilter/PolicyListRun.h"
#include "TovrinPlatform/https/LibcurlHttpsClient.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"

namespace tovrin {

namespace {

// Events a consumer pass takes at a time: few enough that a take holds the stream's lock only
// briefly.
constexpr size_t consumerBatch = 32;

// The own apps come from the team id together with two bundle ids: the companion app's setting and
// the bundle's own identifier.
AppIdentitySet ownApps(const BundleSettings& bundle) {
    return TovrinApps::identities(bundle.string("TovrinTeamID"),
                                  {bundle.string("TovrinAppBundleID"), bundle.bundleIdentifier()});
}

// Without a storage folder the aggregator gets no path.
std::optional<std::string> databasePath(const ApplicationSupport& storage) {
    const auto folder = storage.directory();
    if (!folder) return std::nullopt;
    return (*folder / "traffic.sqlite").string();
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Delegates so that the rules are read once and then used both for state_ and for the counts
// logged at load.
FilterRuntime::FilterRuntime(Platform platform)
    : FilterRuntime(
          platform,
          RulesFiles(platform.storage, platform.clock, platform.log.lifecycleLogger).loadStoredRules()) {}

// Members are built in their declaration order: rulesFiles_, used by state_'s save callback, comes
// before state_, and platform_ comes first for events_'s callbacks. Of those, the first asks for a
// pass within eventBatchDelay and the second for one at once.
FilterRuntime::FilterRuntime(Platform platform, RuleSet stored)
    : platform_(platform),
      rulesFiles_(platform.storage, platform.clock, platform.log.lifecycleLogger),
      listFiles_(platform.storage, platform.log.lifecycleLogger),
      installedLists_(std::vector<InstalledBlocklist>{}),
      pausedUntil_(ReferenceDate::distantPast),
      identities_(),
      versions_(AppVersions{}),
      dnsCache_(dnsCacheCapacity, dnsTTLRange),
      state_(stored, SystemApps::protectedApps(), ownApps(platform.bundle), platform.clock.now(),
             [this](const RuleSet& rules) { return rulesFiles_.saveStoredRules(rules); }),
      traffic_(databasePath(platform.storage), maxPendingKeys, maxOpenFlows),
      events_(
          eventCapacity,
          [this] { platform_.scheduler.startWithin(eventBatchDelay, [this] { consumeEvents(); }); },
          [this] { platform_.scheduler.start([this] { consumeEvents(); }); }) {
    // The count as read: rules that expired while the filter was stopped are included.
    lifecycle().log("loaded %{public}ld rules", static_cast<int64_t>(stored.rules.size()));
    // Judged at the same moment the state was built with, counting positions in the stored list.
    reportUnappliedRules(RuleAdmission::unapplied(stored.rules, platform.clock.now()),
                         static_cast<int64_t>(stored.rules.size()));
    // awaitsDatabase marks a database that flushes will keep trying; a history that is neither
    // waiting nor persistent stays in memory for good.
    if (traffic_.run([](TrafficAggregator& traffic) { return traffic.awaitsDatabase(); })) {
        // Each flush tries the database again and writes what was kept meanwhile.
        lifecycle().error(
            "traffic database could not be opened, history is kept in memory until it opens (tried at each "
            "write): %{public}s",
            traffic_.openError());
    } else if (!traffic_.isPersistent()) {
        lifecycle().error("traffic database could not be opened, history is kept in memory only: %{public}s",
                          traffic_.openError());
    }
    // Reserved to the batch size, so the takes fill it without growing it.
    consumed_.reserve(consumerBatch);
    // The flush loop starts here rather than in start(), so history is written even before
    // start().
    scheduleFlush();
}

FilterRuntime& FilterRuntime::shared() {
    // Never destroyed, nor are its platform parts: tasks and callbacks use them until the
    // process ends.
    static FilterRuntime* const runtime = [] {
        // Each platform object is allocated and never freed, since the runtime holds references to
        // them.
        auto* files = new LinuxFileSystem();
        auto* storage = new ApplicationSupport(*files, ApplicationSupport::defaultRoot());
        auto* bundle = new BundleSettings(BundleSettings::load(*files, BundleSettings::installedPath()));
        auto* listQueue =
            new LinuxSerialQueue("Tovrin.filter.blocklists", LinuxSerialQueue::Priority::utility);
        auto* scheduler = new LinuxScheduler();
        LibcurlHttpsClient::Options httpsOptions;
        // The HTTPS client's sockets carry NftablesTrafficRedirect's default bypass mark.
        httpsOptions.socketMark = NftablesTrafficRedirect::defaultBypassMark;
        auto* https = new LibcurlHttpsClient(httpsOptions);
        return new FilterRuntime(Platform{Clock::system(), *listQueue, *scheduler, LogHandles::shared(),
                                          *storage, *bundle, *https});
    }();
    return *runtime;
}

void FilterRuntime::start() {
    platform_.listQueue.async([this] {
        // Enabled lists that did not load are reported only after a load that read every file; a
        // stopped load reports nothing.
        if (reloadLists()) reportUnloadedEnabledLists();
    });
    platform_.scheduler.start([this] { fetchPolicyListsPeriodically(); });
    scheduleExpiry();
}

void FilterRuntime::consumeEvents() {
    // The batch is touched only between a take that gave events and the next take: a pass started
    // twice leaves at its first take, while the other pass may still hold the batch.
    while (events_.take(consumed_, consumerBatch) > 0) {
        for (FlowEvent& event : consumed_) {
            traffic_.apply(std::move(event));
            trafficRevision_.bump();
        }
        // clear keeps the capacity for the next take.
        consumed_.clear();
    }
}

void FilterRuntime::scheduleFlush() {
    platform_.scheduler.runAfter(flushInterval, [this] {
        // A failed flush is only logged; the loop arms its next run either way.
        flushTraffic("traffic history could not be written, will retry");
        scheduleFlush();
    });
}

bool FilterRuntime::flushTraffic(const char* failure) {
    // The database counts as opened by this flush only when it was awaited before and persists
    // after. On the next flush awaited is false, so the log line appears once.
    const auto [written, opened] = traffic_.run([now = platform_.clock.now()](TrafficAggregator& traffic) {
        const bool awaited = traffic.awaitsDatabase();
        const bool flushed = traffic.flush(now);
        return std::pair{flushed, awaited && traffic.isPersistent()};
    });
    if (opened) lifecycle().log("traffic database opened: the history kept in memory is written to it");
    if (!written) lifecycle().error("%{public}s", failure);
    return written;
}

void FilterRuntime::scheduleExpiry() {
    platform_.scheduler.runAfter(expiryInterval, [this] {
        // The revision is bumped and a line logged only when some rule actually expired.
        if (state_.removeExpired(platform_.clock.now())) {
            stateRevision_.bump();
            lifecycle().log("temporary rules ran out, now %{public}ld",
                            static_cast<int64_t>(state_.ruleSet().rules.size()));
        }
        scheduleExpiry();
    });
}

void FilterRuntime::applyPolicy(std::optional<OrganizationPolicy> policy) {
    // These are read before the policy is moved into setPolicy.
    const bool present = policy.has_value();
    const bool allowsPause = present && policy->allowPause;
    const auto blockedDomains = static_cast<int64_t>(present ? policy->blockedDomains.size() : 0);
    // False means the policy equals the one in force: no bump, no download and no log.
    if (!state_.setPolicy(std::move(policy))) return;
    stateRevision_.bump();
    platform_.scheduler.start([this] { fetchPolicyLists(); });
    // allowsPause is false when no policy is given too, so dropping a policy also ends a pause.
    if (!allowsPause) pausedUntil_.store(ReferenceDate::distantPast);
    lifecycle().log("organization policy %{public}s, %{public}ld blocked domains",
                    present ? "applied" : "absent", blockedDomains);
}

std::vector<std::string> FilterRuntime::requiredListIDs() const {
    const auto policy = state_.policy().load();
    // The snapshot holds an optional policy; no policy means no required lists.
    return *policy ? (*policy)->requiredListIDs() : std::vector<std::string>{};
}

bool FilterRuntime::reloadLists() {
    // Each list is compiled as soon as it is read, and its text and names are freed before the
    // next file is read: loading holds one list's names beside the trie, never all of them.
    CompiledBlocklists::Builder builder;
    std::vector<InstalledBlocklist> records;
    bool stopped = false;
    // The stop test writes the flag into stopped, so stopped shows whether that test ended the
    // loading.
    listFiles_.loadEach(
        requiredListIDs(),
        [&](BlocklistStorage::Loaded&& loaded) {
            builder.add(std::move(loaded.first));
            records.push_back(std::move(loaded.second));
            // The list's names were hundreds of thousands of small blocks: their pages go back to
            // the system now, instead of staying resident beside the large arrays the trie is
            // built in.
            ::malloc_trim(0);
        },
        [&] { return stopped = listLoadingStopped_.load(std::memory_order_relaxed); });
    // A stopped load throws the builder away; the index and records installed earlier stay in
    // force.
    if (stopped) {
        lifecycle().log("blocklist loading stopped after %{public}ld lists", static_cast<int64_t>(records.size()));
        return false;
    }
    CompiledBlocklists compiled = std::move(builder).build();
    // Integer division: a footprint of 1536 bytes is logged as 1 KB.
    const int64_t kilobytes = compiled.memoryFootprint() / 1024;
    // The index goes in before the records are published and the revision bumped, so a reader that
    // sees the new revision finds both.
    state_.setLists(std::move(compiled));
    const auto count = static_cast<int64_t>(records.size());
    installedLists_.store(std::move(records));
    stateRevision_.bump();
    lifecycle().log("blocklists loaded: %{public}ld lists, %{public}ld KB", count, kilobytes);
    return true;
}

void FilterRuntime::reportUnloadedEnabledLists() const {
    const auto enabled = state_.ruleSet().enabledLists;
    // A rule set without enabled lists reports nothing; each enabled id is then searched for among
    // the loaded records.
    if (!enabled) return;
    const auto loaded = installedLists_.load();
    for (const std::string& id : *enabled) {
        const auto isID = [&](const InstalledBlocklist& record) { return record.id == id; };
        if (std::none_of(loaded->begin(), loaded->end(), isID))
            lifecycle().error("enabled blocklist %{public}s blocks nothing: lists/%{public}s.txt is missing or did "
                              "not load",
                              id, id);
    }
}

int64_t FilterRuntime::saveList(std::string_view id, std::string_view name, std::string_view url,
                                std::string_view text) {
    const BlocklistStorage::SaveResult result = listFiles_.save(id, name, url, text, requiredListIDs());
    switch (result.kind) {
        case BlocklistStorage::SaveResult::Kind::limitReached:
            return listLimitReached;
        case BlocklistStorage::SaveResult::Kind::notSaved:
            return listNotSaved;
        case BlocklistStorage::SaveResult::Kind::saved:
            break;
    }
    // The whole index is rebuilt, and the saved count is returned even when a stop ended that
    // reload.
    reloadLists();
    return result.domainCount;
}

int64_t FilterRuntime::saveUserList(std::string_view id, std::string_view name, std::string_view url,
                                    std::string_view text) {
    const auto policy = state_.policy().load();
    // A user list cannot take an id the policy requires.
    if (*policy && contains((*policy)->requiredListIDs(), id)) return listNotSaved;
    const std::vector<std::string> installed = listFiles_.installedIDs();
    // Only a new id under a policy needs the slot check; replacing an installed list takes no new
    // slot.
    if (*policy && !contains(installed, id)) {
        // The policy's lists that its downloads can still bring, and the slots they will need.
        absl::flat_hash_set<std::string> coming, present;
        for (const PolicyListRun::Target& target : PolicyListRun::targets(**policy)) {
            (contains(installed, target.id) ? present : coming).insert(target.id);
        }
        const size_t slots = BlocklistStorage::maxLists;
        // The slots held back are the policy's lists still to come, capped by the slots its
        // installed lists leave. Example: with 10 slots, 6 installed of which 2 are policy lists,
        // and 3 policy lists to come, reserved is min(3, 8) = 3 and 6 + 1 + 3 = 10 fits; with 7
        // installed it would be refused.
        const size_t reserved = std::min(coming.size(), slots - std::min(present.size(), slots));
        if (installed.size() + 1 + reserved > slots) return listLimitReached;
    }
    return saveList(id, name, url, text);
}

void FilterRuntime::removeList(std::string id, Work completion) {
    platform_.listQueue.async([this, id = std::move(id), completion = std::move(completion)]() mutable {
        // The list is removed, reloaded and completed in that order, all on the list queue.
        listFiles_.remove(id);
        reloadLists();
        if (completion) completion();
    });
}

FilterState::SetResult FilterRuntime::replaceRules(RuleSet rules, std::optional<uint64_t> ifRevision,
                                                  std::vector<RuleAdmission::Unapplied>* unapplied) {
    // Judged as sent, so that positions count the rules of the sender's list.
    const Date now = platform_.clock.now();
    // Judged at the same now that setRules gets, before the rules are moved away.
    std::vector<RuleAdmission::Unapplied> left = RuleAdmission::unapplied(rules.rules, now);
    const auto count = static_cast<int64_t>(rules.rules.size());
    const FilterState::SetResult result = state_.setRules(std::move(rules), ifRevision, now);
    if (result.kind == FilterState::SetResult::Kind::saved) {
        stateRevision_.bump();
        lifecycle().log("rules replaced, now %{public}ld",
                        static_cast<int64_t>(state_.ruleSet().rules.size()));
        reportUnappliedRules(left, count);
        // unapplied is filled only when the rules were saved; otherwise it is left as it was.
        if (unapplied) *unapplied = std::move(left);
    }
    return result;
}

void FilterRuntime::reportUnappliedRules(const std::vector<RuleAdmission::Unapplied>& left, int64_t count) const {
    for (const RuleAdmission::Unapplied& rule : left) {
        std::string text;
        try {
            // A rule whose JSON cannot be written is still reported, with a fixed text. Positions
            // are logged from 1: position 0 is "rule 1 of count".
            text = rule.rule.toJSON().dump();
        } catch (const std::exception&) {
            text = "(a rule that cannot be written)";
        }
        lifecycle().error("rule %{public}ld of %{public}ld is not applied: %{public}s: %{private,mask.hash}s",
                          static_cast<int64_t>(rule.position + 1), count, RuleAdmission::description(rule.refusal),
                          text);
    }
}

void FilterRuntime::fetchPolicyLists(Work done) {
    const auto policy = state_.policy().load();
    // With no policy, done is still called, so the periodic loop arms its next run.
    if (!*policy) {
        if (done) done();
        return;
    }
    PolicyListRun::Context context{platform_.https,
                                   platform_.listQueue,
                                   platform_.clock,
                                   lifecycle(),
                                   installedLists_,
                                   [this](const PolicyListRun::Target& target, std::string_view text) {
                                       // Policy downloads save through saveList, not saveUserList,
                                       // so the policy's required ids are not refused.
                                       return saveList(target.id, target.name, target.address, text);
                                   }};
    PolicyListRun::start(std::move(context), PolicyListRun::targets(**policy), std::move(done));
}

void FilterRuntime::fetchPolicyListsPeriodically() {
    fetchPolicyLists([this] {
        // The next run is armed from the end of this one, so the interval counts from when a run
        // ends.
        platform_.scheduler.runAfter(policyListInterval, [this] { fetchPolicyListsPeriodically(); });
    });
}

bool FilterRuntime::resetTraffic() {
    const bool reset = traffic_.reset();
    if (!reset) lifecycle().error("traffic history could not be reset, will retry");
    // Bumped even when the reset failed.
    trafficRevision_.bump();
    return reset;
}

}  // namespace tovrin
