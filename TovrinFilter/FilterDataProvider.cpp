#include "TovrinFilter/FilterDataProvider.h"

#include <algorithm>
#include <utility>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "TovrinCore/inspection/DNSStreamFraming.h"
#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/values/Hostname.h"
#include "TovrinFilter/OwnerUID.h"

namespace tovrin {

namespace {

std::optional<std::span<const uint8_t>> tokenOf(const std::optional<std::vector<uint8_t>>& token) {
    if (!token) return std::nullopt;
    return std::span<const uint8_t>(*token);
}

std::optional<ProcessKey> keyOf(const std::optional<std::vector<uint8_t>>& token) {
    return token ? ProcessKey::fromAuditToken(*token) : std::nullopt;
}

// The account the flow's app runs as.
uint32_t ownerOf(const FilterFlow& flow) {
    return ownerUID(tokenOf(flow.sourceAppAuditToken));
}

// A UDP flow to the QUIC port: its first bytes are read as a QUIC client's Initials.
bool isQUICFlow(const FilterFlow& flow, const std::optional<FlowEndpoint>& endpoint) {
    return flow.socketProtocol == FilterFlow::udp && endpoint &&
           endpoint->port == FilterDataProvider::quicPort;
}

// Byte counts come from the host as unsigned; the log's integers are signed.
int64_t loggedCount(uint64_t count) {
    return count > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(count);
}

}  // namespace

FilterDataProvider::FilterDataProvider(FilterRuntime& runtime, Platform platform)
    : runtime_(runtime),
      platform_(platform),
      helloRetryWatch_(runtime.pending(), runtime.serverFirstBytes()),
      quicFlights_(runtime.pending(), runtime.allowedQUIC()),
      lostBytes_(runtime.log().flowLogger) {}

// Start and stop.

void FilterDataProvider::startFilter(StartCompletion completion) {
    lifecycleLogger().log("startFilter");
    // The host calls the handler at once with the current configuration, then after each change.
    configurationObservation_.reset();
    configurationObservation_ = platform_.host.observeConfiguration(
        [this](const FilterConfiguration& configuration) { applyConfiguration(configuration); });
    platform_.host.apply(
        FilterSettings::everyOutboundFlow(),
        [this, completion = std::move(completion)](std::optional<ProviderError> error) mutable {
            if (error) {
                lifecycleLogger().error("apply settings failed: %{public}s", error->description);
            }
            completion(std::move(error));
        });
}

void FilterDataProvider::applyConfiguration(const FilterConfiguration& configuration) {
    runtime_.applyPolicy(OrganizationPolicy::fromVendorConfiguration(configuration.vendorConfiguration));
}

void FilterDataProvider::stopFilter(ProviderStopReason reason, StopCompletion completion) {
    lifecycleLogger().log("stopFilter reason=%{public}ld", static_cast<int64_t>(reason));
    platform_.scheduler.start([this, completion = std::move(completion)]() mutable {
        // Decisions still on their way to the history go into this last write.
        runtime_.events().waitUntilConsumed();
        // A failed flush keeps its records in the aggregator, which the process is about to lose:
        // said at error level, and stopping goes on all the same.
        runtime_.flushTraffic("traffic history could not be written at stop");
        completion();
    });
}

// New flows.

NewFlowVerdict FilterDataProvider::handleNewFlow(const FilterFlowRef& flowRef) {
    const auto interval = runtime_.log().verdictSignposter.interval("newFlow");
    const FilterFlow& flow = *flowRef;
    if (!flow.isSocketFlow) return NewFlowVerdict::allow();

    std::optional<FlowEndpoint> endpoint = FlowEndpoint::of(flow);
    // Lookups go over TCP too: a truncated answer is asked again over a connection.
    const bool isDNSFlow = endpoint && endpoint->port == dnsPort;
    const std::optional<ProcessKey> appKey = keyOf(flow.sourceAppAuditToken);
    const std::optional<ProcessKey> senderKey =
        isDNSFlow ? keyOf(flow.sourceProcessAuditToken) : std::nullopt;

    const ProcessIdentityCache& identities = runtime_.identities();
    const std::optional<ProcessIdentityCache::Entry> appEntry =
        appKey ? identities.entry(*appKey) : std::nullopt;
    const std::optional<ProcessIdentityCache::Entry> senderEntry =
        senderKey ? identities.entry(*senderKey) : std::nullopt;

    if ((appKey && !appEntry) || (senderKey && !senderEntry))
        return pauseForIdentities(flowRef, std::move(endpoint), appKey, senderKey);

    return decideNewFlow(flow, endpoint,
                         Identification{identityOf(appEntry), isResolver(senderEntry), appKey.has_value()});
}

NewFlowVerdict FilterDataProvider::decideNewFlow(const FilterFlow& flow,
                                                 const std::optional<FlowEndpoint>& endpoint,
                                                 const Identification& identities) {
    if (!identities.app && identities.hasAppKey) {
        const auto policy = runtime_.state().policy().load();
        if (*policy && (*policy)->blocksUnidentifiedApps()) {
            runtime_.events().yield(FlowEvent::decided({
                .flow = flow.identifier,
                .app = std::nullopt,
                .host = endpoint ? endpoint->host : "?",
                .hostIsAddress = true,
                .blocked = true,
                .at = runtime_.clock().now(),
                .version = std::nullopt,
                .blockedByList = std::nullopt,
                .cause = BlockCause::organization,
                .owner = ownerOf(flow),
            }));
            flowLogger().info("BLOCK unidentified process under the organization's policy");
            return NewFlowVerdict::drop();
        }
    }

    const std::optional<std::string> domain =
        flow.remoteHostname ? Hostname::domain(*flow.remoteHostname) : std::nullopt;
    bool blocked = false;
    if (domain) {
        // One decision serves both the resolver's pass and the record.
        const Decision decision = ruleDecision(identities.app, *domain, endpoint);
        if (identities.isResolverLookup && passResolverLookup(identities.app, *domain, decision))
            return NewFlowVerdict::peekInbound(peekSize);
        blocked = record(flow, identities.app, *domain,
                         identities.isResolverLookup ? "dns-query" : "hostname", endpoint, decision);
    } else if (!identities.isResolverLookup &&
               (flow.socketProtocol == FilterFlow::tcp || isQUICFlow(flow, endpoint)) &&
               (runtime_.isPaused(runtime_.clock().now()) ||
                !nameCannotChange(identities.app, endpoint, RuleAction::block))) {
        // Decided later by the server name in the first outbound bytes. The server's first answer
        // is looked at too: a TLS server's may ask for a second ClientHello, and a QUIC server's
        // Initial names the connection ID the rest of the client's ClientHello may go on under.
        // A flow that its app, address or a mode blocks whatever it names is decided now instead:
        // waiting for its name would only let its first bytes by.
        return NewFlowVerdict::filterData(true, peekSize, true, peekSize);
    } else {
        blocked = decideByAddress(flow, identities.app, endpoint);
    }
    if (blocked) return NewFlowVerdict::drop();
    // The resolver's answers are read on their way in, to map their addresses to the name.
    return (identities.isResolverLookup ? NewFlowVerdict::peekInbound(peekSize) : NewFlowVerdict::allow())
        .reporting();
}

bool FilterDataProvider::passResolverLookup(const std::optional<AppIdentity>& app, std::string_view domain,
                                            const Decision& decision) const {
    if (decision.action != RuleAction::block) return false;
    // Under block-everything the lookup itself is dropped.
    if (decision.reason == Decision::Reason::Kind::everythingBlocked) return false;
    if (runtime_.isPaused(runtime_.clock().now())) return false;
    flowLogger().info("lookup passes, connection will be stopped app=%{public}s domain=%{private,mask.hash}s",
                      app ? std::string_view(app->identifier) : std::string_view("?"), domain);
    return true;
}

// Recording decisions and reports.

Decision FilterDataProvider::ruleDecision(const std::optional<AppIdentity>& app,
                                          std::optional<std::string_view> domain,
                                          const std::optional<FlowEndpoint>& endpoint) const {
    const auto rules = runtime_.state().rules().load();
    return rules->decide(app, domain, endpoint ? endpoint->address : std::nullopt,
                         endpoint ? std::optional<uint16_t>(endpoint->port) : std::nullopt);
}

bool FilterDataProvider::nameCannotChange(const std::optional<AppIdentity>& app,
                                          const std::optional<FlowEndpoint>& endpoint,
                                          std::optional<RuleAction> action) const {
    const auto rules = runtime_.state().rules().load();
    const std::optional<Decision> everyName =
        rules->decisionForEveryName(app, endpoint ? endpoint->address : std::nullopt,
                                    endpoint ? std::optional<uint16_t>(endpoint->port) : std::nullopt);
    return everyName && (!action || everyName->action == *action);
}

bool FilterDataProvider::recordDecision(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                        std::optional<std::string_view> domain, std::string_view via,
                                        const std::optional<FlowEndpoint>& endpoint) {
    return record(flow, app, domain, via, endpoint, ruleDecision(app, domain, endpoint));
}

bool FilterDataProvider::record(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                std::optional<std::string_view> domain, std::string_view via,
                                const std::optional<FlowEndpoint>& endpoint, Decision decision) {
    const Date now = runtime_.clock().now();
    bool blocked = false;
    std::optional<std::string> list;
    if (decision.action == RuleAction::block) {
        if (runtime_.isPaused(now)) {
            // (allow, defaultAllow); the list id is read only for a blocklist reason.
            decision.action = RuleAction::allow;
            decision.reason.kind = Decision::Reason::Kind::defaultAllow;
        } else {
            blocked = true;
            if (decision.reason.kind == Decision::Reason::Kind::blocklist) {
                list = std::string(decision.reason.listID.view());
            }
        }
    }

    std::string host = domain ? std::string(*domain) : endpoint ? endpoint->host : std::string("?");
    runtime_.events().yield(FlowEvent::decided({
        .flow = flow.identifier,
        .app = app,
        .host = std::move(host),
        .hostIsAddress = !domain.has_value(),
        .blocked = blocked,
        .at = now,
        .version = versionOf(app),
        .blockedByList = std::move(list),
        .cause = BlockCauses::of(decision),
        .owner = ownerOf(flow),
    }));

    if (ReplayObserver* observer = platform_.observer) {
        observer->flowDecided(blocked ? "BLOCK" : "allow", decision.reason.name());
        if (domain && via != "none") observer->nameLearnt(via, *domain);
        if (blocked && decision.reason.kind == Decision::Reason::Kind::blocklist) {
            observer->listHit(decision.reason.listID.view());
        }
    }
    flowLogger().info(
        "%{public}s app=%{public}s domain=%{private,mask.hash}s via=%{public}s addr=%{private,mask.hash}s "
        "port=%{public}hu",
        std::string_view(blocked ? "BLOCK" : "allow"),
        app ? std::string_view(app->identifier) : std::string_view("?"),
        domain ? *domain : std::string_view("-"), via,
        endpoint ? std::string_view(endpoint->host) : std::string_view("-"),
        endpoint ? endpoint->port : uint16_t{0});
    return blocked;
}

std::optional<std::string> FilterDataProvider::versionOf(const std::optional<AppIdentity>& app) const {
    if (!app) return std::nullopt;
    const auto versions = runtime_.versions().load();
    const auto found = versions->find(*app);
    return found == versions->end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> FilterDataProvider::addressName(
    const std::optional<FlowEndpoint>& endpoint) const {
    if (!endpoint || !endpoint->address) return std::nullopt;
    return runtime_.dnsCache().domain(*endpoint->address, runtime_.clock().uptimeSeconds());
}

std::pair<std::optional<std::string>, std::string_view> FilterDataProvider::clientHelloName(
    const std::optional<std::string>& name, const std::optional<FlowEndpoint>& endpoint) const {
    if (name) return {name, "tls"};
    std::optional<std::string> domain = addressName(endpoint);
    const std::string_view via = domain ? "dns" : "none";
    return {std::move(domain), via};
}

bool FilterDataProvider::decideByAddress(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                         const std::optional<FlowEndpoint>& endpoint) {
    const std::optional<std::string> domain = addressName(endpoint);
    const std::string_view via = domain ? "dns" : "none";
    return recordDecision(flow, app, domain ? std::optional<std::string_view>(*domain) : std::nullopt, via,
                          endpoint);
}

bool FilterDataProvider::decideLostBytes(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                         const std::optional<FlowEndpoint>& endpoint,
                                         LostBytesNotice::Reason reason) {
    const Date now = runtime_.clock().now();
    // Without the name the flow is decided as it would be with any.
    if (runtime_.isPaused(now) || nameCannotChange(app, endpoint, std::nullopt))
        return decideByAddress(flow, app, endpoint);
    // Blocked with no cause: none of the causes the history keeps dropped it, and the host it names
    // is not known.
    runtime_.events().yield(FlowEvent::decided({
        .flow = flow.identifier,
        .app = app,
        .host = endpoint ? endpoint->host : std::string("?"),
        .hostIsAddress = true,
        .blocked = true,
        .at = now,
        .version = versionOf(app),
        .blockedByList = std::nullopt,
        .cause = std::nullopt,
        .owner = ownerOf(flow),
    }));
    const std::string_view reasonName = LostBytesNotice::name(reason);
    if (ReplayObserver* observer = platform_.observer) observer->flowDecided("DROP", reasonName);
    flowLogger().info("%{public}s app=%{public}s lost=%{public}s addr=%{private,mask.hash}s port=%{public}hu",
                      std::string_view("DROP"),
                      app ? std::string_view(app->identifier) : std::string_view("?"), reasonName,
                      endpoint ? std::string_view(endpoint->host) : std::string_view("-"),
                      endpoint ? endpoint->port : uint16_t{0});
    lostBytes_.dropped(reason, runtime_.clock().uptime());
    return true;
}

void FilterDataProvider::handleReport(const FilterReport& report) {
    if (!report.flow) return;
    if (report.event != FilterReport::Event::flowClosed &&
        report.event != FilterReport::Event::flowStatistics)
        return;
    const bool closed = report.event == FilterReport::Event::flowClosed;
    if (closed) quicFlights_.forget(report.flow->identifier);
    flowLogger().debug("report closed=%{bool,public}d in=%{public}ld out=%{public}ld", closed,
                       loggedCount(report.bytesInboundCount), loggedCount(report.bytesOutboundCount));
    runtime_.events().yield(FlowEvent::bytes({
        .flow = report.flow->identifier,
        .inbound = report.bytesInboundCount,
        .outbound = report.bytesOutboundCount,
        .closed = closed,
        .at = runtime_.clock().now(),
    }));
}

// Peeking at the first outbound bytes.

std::optional<AppIdentity> FilterDataProvider::cachedApp(const FilterFlow& flow) const {
    const std::optional<ProcessKey> key = keyOf(flow.sourceAppAuditToken);
    return key ? identityOf(runtime_.identities().entry(*key)) : std::nullopt;
}

DataVerdict FilterDataProvider::handleOutboundData(const FilterFlowRef& flowRef, int64_t offset,
                                                   std::span<const uint8_t> chunk) {
    const FilterFlow& flow = *flowRef;
    if (!flow.isSocketFlow) return DataVerdict::allow();
    const std::optional<AppIdentity> app = cachedApp(flow);
    const std::optional<FlowEndpoint> endpoint = FlowEndpoint::of(flow);
    const bool isTCP = flow.socketProtocol == FilterFlow::tcp;
    flowLogger().debug("outbound data offset=%{public}ld bytes=%{public}ld tcp=%{bool,public}d", offset,
                       static_cast<int64_t>(chunk.size()), isTCP);

    if (isQUICFlow(flow, endpoint)) return quicDatagram(flow, ownerOf(flow), app, endpoint, offset, chunk);

    PendingFlowData& pending = runtime_.pending();
    std::optional<std::string> name;
    std::string_view via;
    std::optional<LostBytesNotice::Reason> lost;
    std::optional<PendingFlowData::Gathered> gathered = pending.accumulated(flow.identifier, offset, chunk);
    if (!gathered && offset > 0 && !pending.held(flow.identifier)) {
        // A stream is shown from its first byte and held while it is read, so a later chunk with
        // nothing held means the store let the flow's first bytes go.
        lost = LostBytesNotice::Reason::evicted;
    } else if (gathered) {
        const std::vector<uint8_t>& bytes = gathered->bytes;
        // While a reader waits, the bytes of the stream it may still read are shown as they come
        // (not one at a time, which would read them again for every byte).
        std::optional<uint64_t> wanted;
        if (isTCP) {
            SNIInspection tls = OutboundInspector::tls(bytes);
            if (tls.isFound() || (tls.kind() == SNIInspection::Kind::notFound &&
                                  TLSClientHelloParser::parse(bytes).isParsed())) {
                std::optional<std::string> first;
                if (tls.isFound()) first = tls.name();
                return clientHelloRead(flow, app, endpoint, *gathered, offset, chunk.size(),
                                       std::move(first));
            }
            if (tls.kind() == SNIInspection::Kind::needMoreData) {
                wanted = TLSClientHelloParser::maxStreamSize;
            } else if (tls.kind() == SNIInspection::Kind::limitReached) {
                // A ClientHello in more records than the reader walks, which a server reads on.
                lost = LostBytesNotice::Reason::cap;
            } else {
                ParseOutcome<std::string> http = HTTPHostParser::parse(bytes);
                if (http.isParsed()) {
                    name = *http.value();
                    via = "http";
                } else if (http.isLimitReached()) {
                    // A request whose Host line would come past the bytes the reader searches.
                    lost = LostBytesNotice::Reason::window;
                } else if (http.isNeedMoreData()) {
                    wanted = HTTPHostParser::maxHeaderSize;
                }
            }
        }
        if (wanted) {
            if (pending.keep(std::move(*gathered), flow.identifier, ownerOf(flow)))
                return DataVerdict::passPeek(0, *wanted);
            // More bytes than the store holds for one flow, which a reader still waits past.
            lost = LostBytesNotice::Reason::cap;
        }
    }
    helloRetryWatch_.forget(flow.identifier);

    const bool blocked = lost   ? decideLostBytes(flow, app, endpoint, *lost)
                         : name ? recordDecision(flow, app, *name, via, endpoint)
                                : decideByAddress(flow, app, endpoint);
    if (blocked) return DataVerdict::drop();
    return DataVerdict::allow().reporting();
}

DataVerdict FilterDataProvider::clientHelloRead(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                                const std::optional<FlowEndpoint>& endpoint,
                                                const PendingFlowData::Gathered& gathered, int64_t offset,
                                                size_t chunkSize, std::optional<std::string> first) {
    if (HelloRetryWatch::watching(gathered, offset)) {
        HelloRetryWatch::Step step = helloRetryWatch_.clientBytes(flow.identifier, ownerOf(flow), gathered,
                                                                  chunkSize, std::move(first));
        if (const auto* verdict = std::get_if<DataVerdict>(&step)) return *verdict;
        helloRetryWatch_.forget(flow.identifier);
        const bool blocked = decideWatched(flow, app, endpoint, std::get<HelloRetryWatch::Decide>(step));
        return blocked ? DataVerdict::drop() : DataVerdict::allow().reporting();
    }
    // The ClientHello is whole with this chunk. It is decided by its name (or, naming none, by the
    // address) at once when that blocks it, when the server spoke first and so is no TLS server
    // answering it, or when no second ClientHello's name could change the verdict; otherwise it is
    // recorded once the server answered.
    const auto [domain, via] = clientHelloName(first, endpoint);
    const Decision decision = ruleDecision(app, domain, endpoint);
    if (decision.action == RuleAction::block || helloRetryWatch_.serverSpokeFirst(flow.identifier) ||
        nameCannotChange(app, endpoint, decision.action)) {
        helloRetryWatch_.forget(flow.identifier);
        const bool blocked = record(flow, app, domain, via, endpoint, decision);
        return blocked ? DataVerdict::drop() : DataVerdict::allow().reporting();
    }
    return helloRetryWatch_.start(flow.identifier, ownerOf(flow), gathered);
}

bool FilterDataProvider::decideWatched(const FilterFlow& flow, const std::optional<AppIdentity>& app,
                                       const std::optional<FlowEndpoint>& endpoint,
                                       const HelloRetryWatch::Decide& watched) {
    const auto [firstDomain, firstVia] = clientHelloName(watched.first, endpoint);
    if (watched.lost) {
        const Decision first = ruleDecision(app, firstDomain, endpoint);
        if (first.action == RuleAction::block)
            return record(flow, app, firstDomain, firstVia, endpoint, first);
        return decideLostBytes(flow, app, endpoint, *watched.lost);
    }
    if (!watched.retried || watched.second == watched.first) {
        return record(flow, app, firstDomain, firstVia, endpoint, ruleDecision(app, firstDomain, endpoint));
    }
    // The server completes the handshake under the second ClientHello's name, though the first's
    // was the one offered: the flow is blocked when a rule blocks either.
    const auto [secondDomain, secondVia] = clientHelloName(watched.second, endpoint);
    const Decision second = ruleDecision(app, secondDomain, endpoint);
    if (second.action != RuleAction::block) {
        const Decision first = ruleDecision(app, firstDomain, endpoint);
        if (first.action == RuleAction::block)
            return record(flow, app, firstDomain, firstVia, endpoint, first);
    }
    return record(flow, app, secondDomain, secondVia, endpoint, second);
}

DataVerdict FilterDataProvider::handleOutboundDataComplete(const FilterFlowRef& flowRef) {
    const FilterFlow& flow = *flowRef;
    const std::optional<HelloRetryWatch::Decide> watched = helloRetryWatch_.clientEnded(flow.identifier);
    helloRetryWatch_.forget(flow.identifier);
    if (!flow.isSocketFlow) return DataVerdict::allow();
    // A QUIC flow watched after it was allowed was decided already.
    if (quicFlights_.forget(flow.identifier)) return DataVerdict::allow();
    const std::optional<AppIdentity> app = cachedApp(flow);
    const std::optional<FlowEndpoint> endpoint = FlowEndpoint::of(flow);
    // A flow whose outbound side ends before a name was found is still decided by its address:
    // allowing it unrecorded would let a short connection to a blocked address through.
    const bool blocked =
        watched ? decideWatched(flow, app, endpoint, *watched) : decideByAddress(flow, app, endpoint);
    return blocked ? DataVerdict::drop() : DataVerdict::allow().reporting();
}

// DNS answers, and the answers of the servers of watched TLS flows.

DataVerdict FilterDataProvider::handleInboundData(const FilterFlowRef& flowRef, int64_t offset,
                                                  std::span<const uint8_t> chunk) {
    const FilterFlow& flow = *flowRef;
    const std::optional<FlowEndpoint> endpoint = FlowEndpoint::of(flow);
    if (isQUICFlow(flow, endpoint)) {
        return quicFlights_.serverDatagram(flow.identifier, chunk, peekSize);
    }
    std::span<const uint8_t> message = chunk;
    if (flow.isSocketFlow && flow.socketProtocol == FilterFlow::tcp && !isResolverConnection(flow)) {
        HelloRetryWatch::Step step =
            helloRetryWatch_.serverBytes(flow.identifier, ownerOf(flow), offset, chunk);
        if (const auto* verdict = std::get_if<DataVerdict>(&step)) return *verdict;
        helloRetryWatch_.forget(flow.identifier);
        const bool blocked =
            decideWatched(flow, cachedApp(flow), endpoint, std::get<HelloRetryWatch::Decide>(step));
        return blocked ? DataVerdict::drop() : DataVerdict::allow().reporting();
    }
    if (flow.socketProtocol == FilterFlow::tcp) {
        // The host shows a resolver's connection one whole framed answer at a time; anything else
        // is no answer to read.
        const std::optional<std::span<const uint8_t>> framed = DNSStreamFraming::message(chunk);
        if (!framed) return DataVerdict::passPeek(chunk.size(), peekSize);
        message = *framed;
    }
    std::optional<DNSResponse> response = DNSResponseParser::parse(message);
    if (response && !response->addresses.empty()) {
        flowLogger().debug("dns answer with %{public}ld addresses",
                           static_cast<int64_t>(response->addresses.size()));
        if (platform_.observer != nullptr) platform_.observer->nameLearnt("dns", response->question);
        // Recorded before the answer passes: its client may connect as soon as it reads the
        // answer, and a connection decided before the record would miss the name, so that one to
        // a blocked name would pass by its address.
        runtime_.dnsCache().record(*response, runtime_.clock().uptimeSeconds());
    }
    return DataVerdict::passPeek(chunk.size(), peekSize);
}

bool FilterDataProvider::isResolverConnection(const FilterFlow& flow) const {
    // Asked of every inbound chunk of a TCP flow: the port is looked at first, with nothing made.
    if (flow.socketProtocol != FilterFlow::tcp || !flow.remoteEndpoint ||
        flow.remoteEndpoint->port != dnsPort)
        return false;
    const std::optional<ProcessKey> sender = keyOf(flow.sourceProcessAuditToken);
    return sender && isResolver(runtime_.identities().entry(*sender));
}

}  // namespace tovrin
