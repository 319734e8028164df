// The live host's UDP flows: datagrams it reads after the kernel passed them.
#include <string>
#include <utility>
#include <variant>

#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"

namespace tovrin {

namespace {

void appendEndpoint(std::string& key, const NetworkEndpoint& endpoint) {
    std::visit(
        [&](const auto& host) {
            using Host = std::decay_t<decltype(host)>;
            if constexpr (std::is_same_v<Host, NetworkEndpoint::Name>) {
                key += host.text;
            } else {
                key.append(reinterpret_cast<const char*>(host.data()), host.size());
            }
        },
        endpoint.host);
    key += static_cast<char>(endpoint.port >> 8);
    key += static_cast<char>(endpoint.port & 0xff);
    key += static_cast<char>(endpoint.host.index());
}

std::string datagramKey(const NetworkEndpoint& local, const NetworkEndpoint& remote) {
    std::string key;
    appendEndpoint(key, local);
    appendEndpoint(key, remote);
    return key;
}

}  // namespace

void LiveRedirectHost::datagramArrived(DatagramSource::Datagram datagram) {
    if (closing_.load()) return;
    const double time = now();
    const std::string key = datagramKey(datagram.local, datagram.remote);
    auto found = datagramFlows_.find(key);
    if (found != datagramFlows_.end() && time - found->second->lastActivity >= options_.udpIdleTimeout) {
        closeDatagramFlow(key);
        found = datagramFlows_.end();
    }
    if (found == datagramFlows_.end()) {
        // Other than a DNS answer, what arrives belongs to a flow that left first; on its own it
        // makes none.
        if (!datagram.outbound && datagram.remote.port != LiveDatagramFlow::dnsPort) return;
        // Idle flows end to make room; a flood of new flows runs over the table at most once per
        // look at the clock, not once per datagram.
        if (datagramFlows_.size() >= options_.datagramFlowLimit) checkTimers(mainLoop());
        if (datagramFlows_.size() >= options_.datagramFlowLimit) {
            refuseDatagramFlow(datagram.local, datagram.remote, datagramTableFull_,
                               "the UDP flow table is full");
            return;
        }
        // A flow is decided by what its first datagram shows: one that cannot be held cannot be decided.
        if (datagram.payload.size() > options_.heldDatagramBytesPerFlow ||
            heldDatagramBytes_ + datagram.payload.size() > options_.heldDatagramBytes) {
            refuseDatagramFlow(datagram.local, datagram.remote, datagramBytesHeld_,
                               "the datagrams held for new UDP flows fill their room");
            return;
        }
        auto flow = std::make_unique<LiveDatagramFlow>();
        flow->identifier = UUID::random();
        flow->local = datagram.local;
        flow->remote = datagram.remote;
        flow->openedAt = time;
        datagramFlowsByFlow_[flow->identifier] = key;
        mainLoop().identification->async(
            [this, identifier = flow->identifier, local = datagram.local, remote = datagram.remote] {
                identifyDatagramFlow(identifier, local, remote);
            });
        found = datagramFlows_.emplace(key, std::move(flow)).first;
    }
    LiveDatagramFlow& flow = *found->second;
    flow.lastActivity = time;
    uint64_t& count = datagram.outbound ? flow.outboundCount : flow.inboundCount;
    const uint64_t offset = count;
    count += datagram.payload.size();
    switch (flow.stage) {
        case LiveDatagramFlow::Stage::deciding:
        case LiveDatagramFlow::Stage::paused:
            if (flow.held.size() < options_.heldDatagramsPerFlow &&
                flow.heldBytes + datagram.payload.size() <= options_.heldDatagramBytesPerFlow &&
                heldDatagramBytes_ + datagram.payload.size() <= options_.heldDatagramBytes) {
                flow.heldBytes += datagram.payload.size();
                heldDatagramBytes_ += datagram.payload.size();
                // New connections wait until the filter has seen the DNS answers held.
                if (!datagram.outbound && datagram.remote.port == LiveDatagramFlow::dnsPort &&
                    flow.answersTicket == 0)
                    flow.answersTicket = heldAnswers_.hold();
                flow.held.push_back({datagram.outbound, offset, std::move(datagram.payload)});
            }
            break;
        case LiveDatagramFlow::Stage::inspecting:
            showDatagram(flow, datagram.outbound, offset, datagram.payload);
            break;
        case LiveDatagramFlow::Stage::passing:
        case LiveDatagramFlow::Stage::dropped:
            break;
    }
}

void LiveRedirectHost::afterAnswersRead(size_t loop, Task then) {
    // Nothing on its way from the source and no answer held: no hop between threads.
    if (kernel_.datagrams.idle() && heldAnswers_.none()) {
        then();
        return;
    }
    // The source hands over what it had, the first loop takes it in behind that, and then waits
    // for the flows that hold answers to be decided.
    kernel_.datagrams.settle([this, loop, then = std::move(then)]() mutable {
        post([this, loop, then = std::move(then)]() mutable {
            heldAnswers_.afterHeld([this, loop, then = std::move(then)]() mutable {
                if (!closing_.load()) loops_[loop]->identification->async(std::move(then));
            });
        });
    });
}

void LiveRedirectHost::identifyDatagramFlow(UUID identifier, NetworkEndpoint local, NetworkEndpoint remote) {
    if (closing_.load()) return;
    const std::optional<SocketOwner> socketOwner = kernel_.origin.owner(FilterFlow::udp, local, remote);
    FilterFlowRef flow = makeFlow(identifier, FilterFlow::udp, remote, socketOwner);
    // The owner's share is charged before the filter sees the flow: a flow beyond it is never
    // followed, so it is not handed over either. A lookup is not charged: every user's lookups
    // go through the one resolver, whose share they would fill for everyone, and a lookup ends as
    // soon as it is decided and its answers were read, so lookups never pile up in the table.
    std::optional<LiveFlowShares::Owner> owner;
    if (remote.port != LiveDatagramFlow::dnsPort) owner = LiveFlowShares::ownerOf(socketOwner);
    if (owner && !datagramShares_.take(*owner)) {
        post([this, identifier] {
            const auto key = datagramFlowsByFlow_.find(identifier);
            if (key == datagramFlowsByFlow_.end()) return;
            const std::string flowKey = key->second;
            const LiveDatagramFlow& datagramFlow = *datagramFlows_.at(flowKey);
            const NetworkEndpoint local = datagramFlow.local, remote = datagramFlow.remote;
            closeDatagramFlow(flowKey);
            refuseDatagramFlow(local, remote, datagramShareTaken_,
                               "an app or user holds its share of UDP flows");
        });
        return;
    }
    std::optional<NewFlowVerdict> verdict = verdictFor(flow);
    post([this, owner, flow = std::move(flow), verdict = std::move(verdict)] {
        const auto key = datagramFlowsByFlow_.find(flow->identifier);
        if (key == datagramFlowsByFlow_.end()) {
            if (owner) datagramShares_.giveBack(*owner);  // the flow ended meanwhile
            return;
        }
        LiveDatagramFlow& datagramFlow = *datagramFlows_.at(key->second);
        datagramFlow.flow = flow;
        datagramFlow.owner = owner;
        applyNewFlowVerdict(datagramFlow, verdict.value_or(NewFlowVerdict::allow()));
    });
}

void LiveRedirectHost::refuseDatagramFlow(const NetworkEndpoint& local, const NetworkEndpoint& remote,
                                          LiveLimitNotice& notice, const char* reason) {
    pendingDrops_.push_back({local, remote});
    if (notice.happened(now(), options_.limitNoticeInterval)) {
        logger_.error("%{public}s: the datagrams of %{public}ld new flows are dropped", reason,
                      static_cast<int64_t>(notice.count()));
    }
}

void LiveRedirectHost::releaseHeld(LiveDatagramFlow& flow) {
    heldDatagramBytes_ -= flow.heldBytes;
    flow.heldBytes = 0;
    flow.held.clear();
    releaseAnswers(flow);
}

void LiveRedirectHost::releaseAnswers(LiveDatagramFlow& flow) {
    if (flow.answersTicket == 0) return;
    heldAnswers_.release(std::exchange(flow.answersTicket, 0));
}

void LiveRedirectHost::applyNewFlowVerdict(LiveDatagramFlow& flow, const NewFlowVerdict& verdict) {
    flow.reporting.follow(verdict, now());
    if (std::holds_alternative<NewFlowVerdict::Allow>(verdict.action)) {
        flow.stage = LiveDatagramFlow::Stage::passing;
    } else if (std::holds_alternative<NewFlowVerdict::Drop>(verdict.action)) {
        dropDatagramFlow(flow);
    } else if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) {
        if (flow.stage == LiveDatagramFlow::Stage::paused) {  // resumed with another pause
            dropDatagramFlow(flow);
        } else if (std::optional<NewFlowVerdict> resumed = std::exchange(flow.earlyResume, std::nullopt)) {
            flow.stage = LiveDatagramFlow::Stage::paused;
            applyNewFlowVerdict(flow, *resumed);
        } else {
            flow.stage = LiveDatagramFlow::Stage::paused;
            if (now() - flow.openedAt >= options_.pauseLimit) dropDatagramFlow(flow);
        }
        return;
    } else {
        const auto& data = std::get<NewFlowVerdict::FilterData>(verdict.action);
        flow.outboundWindow.start(data.filterOutbound ? data.peekOutboundBytes : 0);
        flow.inboundWindow.start(data.filterInbound ? data.peekInboundBytes : 0);
        const bool looks = flow.outboundWindow.filtering() || flow.inboundWindow.filtering();
        flow.stage = looks ? LiveDatagramFlow::Stage::inspecting : LiveDatagramFlow::Stage::passing;
    }
    std::deque<LiveDatagramFlow::Held> held;
    held.swap(flow.held);
    heldDatagramBytes_ -= flow.heldBytes;
    flow.heldBytes = 0;
    for (const LiveDatagramFlow::Held& datagram : held) {
        showDatagram(flow, datagram.outbound, datagram.offset, datagram.payload);
    }
    releaseAnswers(flow);
    // A lookup's answers were shown as the verdict asked (a drop stays in the kernel): nothing
    // more is read from it, and the next query or answer of the same ends makes a flow of its own.
    // The flow is gone when this returns.
    if (flow.isLookup()) {
        const std::string key = datagramFlowsByFlow_.at(flow.identifier);
        closeDatagramFlow(key);
    }
}

void LiveRedirectHost::showDatagram(LiveDatagramFlow& flow, bool outbound, uint64_t offset,
                                    const std::vector<uint8_t>& payload) {
    PeekWindow& window = outbound ? flow.outboundWindow : flow.inboundWindow;
    if (flow.stage != LiveDatagramFlow::Stage::inspecting || !window.due(offset + payload.size())) return;
    // Each datagram is shown whole.
    const auto start = static_cast<int64_t>(offset);
    const DataVerdict verdict = outbound ? provider_->handleOutboundData(flow.flow, start, payload)
                                         : provider_->handleInboundData(flow.flow, start, payload);
    window.markShown(offset + payload.size());
    applyDataVerdict(flow, outbound, verdict);
}

void LiveRedirectHost::applyDataVerdict(LiveDatagramFlow& flow, bool outbound, const DataVerdict& verdict) {
    flow.reporting.follow(verdict, now());
    if (std::holds_alternative<DataVerdict::Allow>(verdict.action)) {
        flow.stage = LiveDatagramFlow::Stage::passing;
    } else if (std::holds_alternative<DataVerdict::Drop>(verdict.action)) {
        dropDatagramFlow(flow);
    } else {
        const auto& passPeek = std::get<DataVerdict::PassPeek>(verdict.action);
        (outbound ? flow.outboundWindow : flow.inboundWindow)
            .passAndPeek(passPeek.passBytes, passPeek.peekBytes);
        if (!flow.outboundWindow.filtering() && !flow.inboundWindow.filtering()) {
            flow.stage = LiveDatagramFlow::Stage::passing;
        }
    }
}

void LiveRedirectHost::dropDatagramFlow(LiveDatagramFlow& flow) {
    flow.stage = LiveDatagramFlow::Stage::dropped;
    releaseHeld(flow);
    // What already passed cannot be called back; the kernel stops what follows.
    pendingDrops_.push_back({flow.local, flow.remote});
}

void LiveRedirectHost::flushDrops() {
    if (pendingDrops_.empty()) return;
    kernel_.redirect.dropDatagrams(pendingDrops_, options_.udpIdleTimeout);
    pendingDrops_.clear();
}

void LiveRedirectHost::closeDatagramFlow(const std::string& key) {
    const auto found = datagramFlows_.find(key);
    if (found == datagramFlows_.end()) return;
    LiveDatagramFlow& flow = *found->second;
    if (flow.isOpen() && flow.reporting.reports) {
        report(flow.flow, FilterReport::Event::flowClosed, flow.inboundCount, flow.outboundCount);
    }
    releaseHeld(flow);
    if (flow.owner) datagramShares_.giveBack(*flow.owner);
    datagramFlowsByFlow_.erase(flow.identifier);
    datagramFlows_.erase(found);
}

void LiveRedirectHost::checkDatagramTimers(double time) {
    std::vector<std::string> idle;
    for (auto& [key, owned] : datagramFlows_) {
        LiveDatagramFlow& flow = *owned;
        if (time - flow.lastActivity >= options_.udpIdleTimeout) {
            idle.push_back(key);
        } else if (flow.stage == LiveDatagramFlow::Stage::paused &&
                   time - flow.openedAt >= options_.pauseLimit) {
            logger_.error("a paused flow was not resumed in time and is dropped");
            dropDatagramFlow(flow);
            if (flow.isLookup()) idle.push_back(key);  // decided: a lookup ends (the kernel keeps the drop)
        } else if (flow.isOpen() && flow.reporting.statisticsDue(time, options_.statisticsInterval)) {
            report(flow.flow, FilterReport::Event::flowStatistics, flow.inboundCount, flow.outboundCount);
        }
    }
    for (const std::string& key : idle) closeDatagramFlow(key);
}

}  // namespace tovrin
