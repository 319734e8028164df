// The provider's identity lookups: a flow whose processes are not cached yet is paused while they
// are looked up on the identity queue, and resumed by the lookup or by its time-out.
#include <utility>

#include "TovrinCore/values/SystemApps.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinFilter/FlowResumeGuard.h"

namespace tovrin {

namespace {

// Version entries kept before the map is emptied and started again.
constexpr size_t maxVersions = 4096;

}  // namespace

// What a paused flow carries to whichever of its lookup and its time-out resumes it.
struct FilterDataProvider::PausedFlow {
    FlowResumeGuard guard;
    FilterFlowRef flow;
    std::optional<FlowEndpoint> endpoint;
    bool hasAppKey = false;
};

bool FilterDataProvider::isResolver(const std::optional<ProcessIdentityCache::Entry>& entry) {
    if (!entry) return false;
    const auto* identified = std::get_if<ProcessIdentityCache::Identified>(&*entry);
    return identified != nullptr && identified->identity == SystemApps::resolver();
}

std::optional<AppIdentity> FilterDataProvider::identityOf(
    const std::optional<ProcessIdentityCache::Entry>& entry) {
    if (!entry) return std::nullopt;
    const auto* identified = std::get_if<ProcessIdentityCache::Identified>(&*entry);
    if (identified == nullptr) return std::nullopt;
    return identified->identity;
}

NewFlowVerdict FilterDataProvider::pauseForIdentities(const FilterFlowRef& flowRef,
                                                      std::optional<FlowEndpoint> endpoint,
                                                      std::optional<ProcessKey> appKey,
                                                      std::optional<ProcessKey> senderKey) {
    const FilterFlow& flow = *flowRef;
    auto paused = std::make_shared<PausedFlow>();
    paused->flow = flowRef;
    paused->endpoint = std::move(endpoint);
    paused->hasAppKey = appKey.has_value();
    // A process that ran before the filter started waits for its lookup however long it takes:
    // after a start every running process is new to the filter, and on a busy machine their lookups
    // queue up for longer than a flow waits, which would leave their flows unidentified for the
    // filter's own slowness. Processes that started since are the ones the time-out is for.
    const ProcessIdentityCache& identities = runtime_.identities();
    const auto waitsForLookup = [&](const std::optional<ProcessKey>& key,
                                    const std::optional<std::vector<uint8_t>>& token) {
        return !key || identities.entry(*key) ||
               (token && platform_.identityLookup.startedBeforeThisProcess(*token));
    };
    const bool waits = waitsForLookup(appKey, flow.sourceAppAuditToken) &&
                       waitsForLookup(senderKey, flow.sourceProcessAuditToken);
    platform_.identityQueue.async(
        [this, paused, appKey, senderKey] { lookUpIdentities(paused, appKey, senderKey); });
    if (!waits) {
        platform_.scheduler.runAfter(identityTimeout, [this, paused] {
            if (!paused->guard.isResumed()) {
                lifecycleLogger().error("identity lookup timed out, flow continues unidentified");
            }
            resumeOnce(*paused, std::nullopt, false);
        });
    }
    return NewFlowVerdict::pause();
}

void FilterDataProvider::lookUpIdentities(const std::shared_ptr<PausedFlow>& paused,
                                          std::optional<ProcessKey> appKey,
                                          std::optional<ProcessKey> senderKey) {
    const FilterFlow& flow = *paused->flow;
    std::optional<AppIdentity> app;
    if (appKey) app = identityOf(resolveIdentity(*appKey, flow.sourceAppAuditToken));
    std::optional<ProcessIdentityCache::Entry> senderEntry;
    if (senderKey) senderEntry = resolveIdentity(*senderKey, flow.sourceProcessAuditToken);
    resumeOnce(*paused, std::move(app), isResolver(senderEntry));
}

void FilterDataProvider::resumeOnce(PausedFlow& paused, std::optional<AppIdentity> app,
                                    bool isResolverLookup) {
    if (!paused.guard.claim()) return;
    NewFlowVerdict verdict = decideNewFlow(
        *paused.flow, paused.endpoint, Identification{std::move(app), isResolverLookup, paused.hasAppKey});
    platform_.host.resumeFlow(paused.flow, std::move(verdict));
}

ProcessIdentityCache::Entry FilterDataProvider::resolveIdentity(
    const ProcessKey& key, const std::optional<std::vector<uint8_t>>& auditToken) {
    ProcessIdentityCache& identities = runtime_.identities();
    if (std::optional<ProcessIdentityCache::Entry> cached = identities.entry(key)) return *cached;

    std::optional<AppIdentity> identity;
    std::optional<std::string> version;
    {
        const auto interval = runtime_.log().verdictSignposter.interval("identity");
        if (auditToken) {
            if (auto signedIdentity = platform_.identityLookup.codeSigningIdentity(*auditToken)) {
                identity = std::move(signedIdentity->identity);
                version = std::move(signedIdentity->version);
            }
        }
        if (!identity) identity = platform_.identityLookup.executablePathIdentity(key.pid);
    }

    if (identity && version) {
        // Only this queue writes the version map, so a plain store loses nothing.
        const auto current = runtime_.versions().load();
        const auto found = current->find(*identity);
        if (found == current->end() || found->second != *version) {
            FilterRuntime::AppVersions changed;
            if (current->size() < maxVersions) changed = *current;
            changed.insert_or_assign(*identity, *version);
            runtime_.versions().store(std::move(changed));
        }
    }
    identities.store(identity, key);
    if (identity) return ProcessIdentityCache::Identified{std::move(*identity)};
    return ProcessIdentityCache::Unknown{};
}

}  // namespace tovrin
