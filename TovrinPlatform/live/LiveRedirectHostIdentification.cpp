// The live host's identification of new flows: the owner of the app's socket, the flow the filter
// is handed, and the filter's verdict, on the identification threads beside the loops.
#include <vector>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/RelayedConnection.h"

namespace tovrin {

namespace {

// The process id of no process: the kernel gives it to none, so nothing can identify it.
constexpr uint32_t noProcess = 0;

}  // namespace

FilterFlowRef LiveRedirectHost::makeFlow(UUID identifier, uint8_t protocol, const NetworkEndpoint& remote,
                                         const std::optional<SocketOwner>& owner) const {
    FilterFlow flow;
    flow.identifier = identifier;
    flow.socketProtocol = protocol;
    flow.remoteEndpoint = remote;
    const bool lookup = isLookup(remote);
    if (owner && owner->process) {
        flow.sourceAppAuditToken = std::vector<uint8_t>(owner->process->begin(), owner->process->end());
    } else if (lookup && protocol == FilterFlow::udp) {
        flow.sourceAppAuditToken = options_.resolverToken;
    } else {
        // No process was found: the flow still has an app, one that cannot be identified, so that a
        // policy that blocks unidentified apps blocks it; it counts for its socket's user.
        const AuditToken::Bytes unidentified = AuditToken::make(owner ? owner->user : 0, noProcess, 0);
        flow.sourceAppAuditToken = std::vector<uint8_t>(unidentified.begin(), unidentified.end());
    }
    flow.sourceProcessAuditToken = lookup ? options_.resolverToken : flow.sourceAppAuditToken;
    return std::make_shared<const FilterFlow>(std::move(flow));
}

bool LiveRedirectHost::isLookup(const NetworkEndpoint& remote) const {
    return remote.port == LiveDatagramFlow::dnsPort && options_.resolverToken.has_value();
}

std::optional<NewFlowVerdict> LiveRedirectHost::verdictFor(const FilterFlowRef& flow) {
    std::optional<FilterSettings> settings;  // copied: apply may replace it meanwhile
    {
        std::lock_guard lock(mutex_);
        settings = settings_;
    }
    // Before the filter's settings apply no flow reaches this; one that did would not pass unseen.
    if (!settings) return NewFlowVerdict::drop();
    const FilterSettings::Action action = settings->actionForOutbound(*flow);
    if (action == FilterSettings::Action::allow) return std::nullopt;  // not the filter's: passes unseen
    if (action == FilterSettings::Action::drop) return NewFlowVerdict::drop();
    return provider_->handleNewFlow(flow);
}

void LiveRedirectHost::identifyConnection(size_t loop, uint64_t number, UUID identifier,
                                          NetworkEndpoint local, std::optional<NetworkEndpoint> listener,
                                          NetworkEndpoint remote) {
    if (closing_.load()) return;
    // The app's socket is known by the addresses it connected with, which are those the listener
    // sees unless the kernel had to give the connection another source port.
    std::optional<NetworkEndpoint> appEnd;
    if (listener) appEnd = kernel_.origin.originalSource(local, *listener);
    const std::optional<SocketOwner> socketOwner =
        kernel_.origin.owner(FilterFlow::tcp, appEnd.value_or(local), remote);
    FilterFlowRef flow = makeFlow(identifier, FilterFlow::tcp, remote, socketOwner);
    // The owner's share is charged before the filter sees the connection, and given back when the
    // connection ends (close), or here when it ended while it was being decided.
    const LiveFlowShares::Owner owner = LiveFlowShares::ownerOf(socketOwner);
    Loop& relay = *loops_[loop];
    if (!connectionShares_->take(owner)) {
        post(relay, [this, &relay, number] { refuseConnection(relay, number); });
        return;
    }
    // The filter may decide the connection by its address, so the answers its app may have read
    // before it connected are shown first.
    afterAnswersRead(loop, [this, &relay, number, owner, flow = std::move(flow)]() mutable {
        std::optional<NewFlowVerdict> verdict = verdictFor(flow);
        post(relay, [this, &relay, number, owner, flow = std::move(flow), verdict = std::move(verdict)] {
            const auto found = relay.connections.find(number);
            if (found == relay.connections.end() || found->second->closed) {
                connectionShares_->giveBack(owner);
                return;
            }
            RelayedConnection& connection = *found->second;
            connection.owner = owner;
            connection.flow = flow;
            applyNewFlowVerdict(connection, verdict.value_or(NewFlowVerdict::allow()));
        });
    });
}

void LiveRedirectHost::refuseConnection(Loop& loop, uint64_t number) {
    const auto found = loop.connections.find(number);
    if (found == loop.connections.end()) return;
    close(*found->second, Ending::dropped);
    // The notice is the first loop's, told there for the connections of every loop.
    post([this, time = now()] {
        if (connectionShareTaken_.happened(time, options_.limitNoticeInterval)) {
            logger_.error("a user holds its share of connections: %{public}ld new connections are reset",
                          static_cast<int64_t>(connectionShareTaken_.count()));
        }
    });
}

}  // namespace tovrin
