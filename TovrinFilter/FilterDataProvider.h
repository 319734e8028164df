#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinFilter/FlowEndpoint.h"
#include "TovrinFilter/HelloRetryWatch.h"
#include "TovrinFilter/QUICFlightWatch.h"
#include "TovrinFilter/LostBytesNotice.h"
#include "TovrinFilter/ProcessIdentityCache.h"
#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinFilter/ProcessKey.h"
#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/FilterConfiguration.h"
#include "TovrinPlatform/provider/Observation.h"
#include "TovrinPlatform/provider/ProviderHost.h"
#include "TovrinPlatform/replay/ReplayObserver.h"
#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/system/SerialQueue.h"

namespace tovrin {

// The filter's content-filter provider. The host hands it every outbound flow; it names the flow's
// app from the process identity cache (pausing the flow while an unknown process is looked up on
// the identity queue, at most identityTimeout seconds unless the process ran before the filter
// started), decides the flow by its host name, by the server name in its first outbound bytes
// (TLS, HTTP, QUIC) or by its address (through the names the system resolver's answers mapped to
// it), records every decision as a flow event and turns the host's reports into byte events.
//
// It keeps no flow state of its own: everything lives in the runtime. The flow callbacks may run
// at once on several threads for different flows; they read the runtime's cells and never wait.
// The provider must outlive the work it queued (identity lookups, time-outs, DNS records, the
// stop flush).
class FilterDataProvider final : public ContentFilterProvider {
  public:
    struct Platform {
        ProviderHost& host;
        // Serial; in the process "Tovrin.filter.identity", user-initiated priority.
        SerialQueue& identityQueue;
        // Runs the identity time-outs, the DNS records and the flush at stop.
        Scheduler& scheduler;
        const ProcessIdentityLookup& identityLookup;
        // Told of every decision, name learnt and list hit, when given (a replay's summary).
        ReplayObserver* observer = nullptr;
    };

    // What is known of a flow's processes when it is decided.
    struct Identification {
        std::optional<AppIdentity> app;
        // The packets are sent by the system resolver on the app's behalf.
        bool isResolverLookup = false;
        // The app's token named a process (so an absent app means an unidentified one).
        bool hasAppKey = false;
    };

    static constexpr double identityTimeout = 2.0;
    static constexpr uint64_t peekSize = 4096;
    static constexpr uint16_t dnsPort = 53;
    static constexpr uint16_t quicPort = 443;

    FilterDataProvider(FilterRuntime& runtime, Platform platform);
    FilterDataProvider(const FilterDataProvider&) = delete;
    FilterDataProvider& operator=(const FilterDataProvider&) = delete;

    void startFilter(StartCompletion completion) override;
    void stopFilter(ProviderStopReason reason, StopCompletion completion) override;

    NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override;
    DataVerdict handleOutboundData(const FilterFlowRef& flow, int64_t offset,
                                   std::span<const uint8_t> bytes) override;
    DataVerdict handleOutboundDataComplete(const FilterFlowRef& flow) override;
    DataVerdict handleInboundData(const FilterFlowRef& flow, int64_t offset,
                                  std::span<const uint8_t> bytes) override;
    void handleReport(const FilterReport& report) override;

    // The verdict for a socket flow once its processes are known.
    NewFlowVerdict decideNewFlow(const FilterFlow& flow, const std::optional<FlowEndpoint>& endpoint,
                                 const Identification& identities);
    // The rule index's decision, recorded as a flow event and logged; true when the flow is to be
    // dropped. A block while filtering is paused is recorded as an allow.
    bool recordDecision(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                        std::optional<std::string_view> domain, std::string_view via,
                        const std::optional<FlowEndpoint>& endpoint);
    // recordDecision by the name the DNS cache holds for the flow's address, if any.
    bool decideByAddress(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                         const std::optional<FlowEndpoint>& endpoint);
    // The filter lost bytes it needed to read the flow's name (a store that let them go, a window
    // or a bound of its reading): the flow is dropped, recorded as blocked without a cause under
    // its address, and the drop told once per interval; never decided by its address as if it
    // named nothing. A flow that no name could decide otherwise, and every flow while filtering
    // is paused, is decided by its address. True when the flow is to be dropped.
    bool decideLostBytes(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                         const std::optional<FlowEndpoint>& endpoint, LostBytesNotice::Reason reason);

  private:
    struct PausedFlow;

    Decision ruleDecision(const std::optional<AppIdentity>& app, std::optional<std::string_view> domain,
                          const std::optional<FlowEndpoint>& endpoint) const;
    // True when the rule index gives the app's flows to the endpoint the same action whatever name
    // they carry (and that action is `action`, when given).
    bool nameCannotChange(const std::optional<AppIdentity>& app, const std::optional<FlowEndpoint>& endpoint,
                          std::optional<RuleAction> action) const;
    // True when a resolver lookup of a blocked name passes unrecorded, so that its answer reaches
    // the DNS cache and the app's connection is blocked by address.
    bool passResolverLookup(const std::optional<AppIdentity>& app, std::string_view domain,
                            const Decision& decision) const;
    // recordDecision with the decision already taken.
    bool record(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                std::optional<std::string_view> domain, std::string_view via,
                const std::optional<FlowEndpoint>& endpoint, Decision decision);
    static std::optional<AppIdentity> identityOf(const std::optional<ProcessIdentityCache::Entry>& entry);
    static bool isResolver(const std::optional<ProcessIdentityCache::Entry>& entry);
    // Pauses a flow whose processes are not all cached while they are looked up; the lookup
    // resumes it, or the time-out does first unless every process to look up predates the filter.
    NewFlowVerdict pauseForIdentities(const FilterFlowRef& flow, std::optional<FlowEndpoint> endpoint,
                                      std::optional<ProcessKey> appKey, std::optional<ProcessKey> senderKey);
    // The identity of a process, from the cache or else looked up and cached. Identity queue only.
    ProcessIdentityCache::Entry resolveIdentity(const ProcessKey& key,
                                                const std::optional<std::vector<uint8_t>>& auditToken);
    void lookUpIdentities(const std::shared_ptr<PausedFlow>& paused, std::optional<ProcessKey> appKey,
                          std::optional<ProcessKey> senderKey);
    void resumeOnce(PausedFlow& paused, std::optional<AppIdentity> app, bool isResolverLookup);
    std::optional<AppIdentity> cachedApp(const FilterFlow& flow) const;
    // The app's version the flow events carry, when known.
    std::optional<std::string> versionOf(const std::optional<AppIdentity>& app) const;
    // A TCP connection to a DNS server's port sent by the system resolver: its inbound bytes are
    // its answers, each shown whole with its length field.
    bool isResolverConnection(const FilterFlow& flow) const;
    // The name the DNS cache holds for the flow's address, if any.
    std::optional<std::string> addressName(const std::optional<FlowEndpoint>& endpoint) const;
    // A ClientHello's name (via "tls"), or without one the name its address was looked up by.
    std::pair<std::optional<std::string>, std::string_view> clientHelloName(
        const std::optional<std::string>& name, const std::optional<FlowEndpoint>& endpoint) const;
    // The verdict once a TCP flow's bytes hold a whole ClientHello naming `first` (or none).
    DataVerdict clientHelloRead(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                const std::optional<FlowEndpoint>& endpoint,
                                const PendingFlowData::Gathered& gathered, int64_t offset, size_t chunkSize,
                                std::optional<std::string> first);
    // recordDecision for a TLS flow whose watch ended; true when it is to be dropped.
    bool decideWatched(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                       const std::optional<FlowEndpoint>& endpoint, const HelloRetryWatch::Decide& watched);
    // The verdict on a datagram a client sent to the QUIC port: its flights are read (QUICFlightWatch)
    // while the flow is undecided and once it was allowed, and each flight read to its end decides
    // the flow again. owner is the account the flow's app runs as.
    DataVerdict quicDatagram(const FilterFlow& flow, uint32_t owner, const std::optional<AppIdentity>& app,
                             const std::optional<FlowEndpoint>& endpoint, int64_t offset,
                             std::span<const uint8_t> datagram);

    void applyConfiguration(const FilterConfiguration& configuration);

    const Logger& flowLogger() const { return runtime_.log().flowLogger; }
    const Logger& lifecycleLogger() const { return runtime_.log().lifecycleLogger; }

    FilterRuntime& runtime_;
    Platform platform_;
    std::optional<Observation> configurationObservation_;
    HelloRetryWatch helloRetryWatch_;
    QUICFlightWatch quicFlights_;
    LostBytesNotice lostBytes_;
};

}  // namespace tovrin
