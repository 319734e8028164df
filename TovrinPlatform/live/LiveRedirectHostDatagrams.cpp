// The live host's UDP flows: datagrams it reads after the kernel passed them.
#include <string>
#include <utility>
#include <variant>

#include "TovrinPlatform/live/DatagramFlowKey.h"
#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"

namespace tovrin {

void LiveRedirectHost::datagramArrived(DatagramSource::Datagram datagram) {
    if (closing_.load()) return;
    const double time = now();
    const bool answer = !datagram.outbound && datagram.remote.port == LiveDatagramFlow::dnsPort;
    const size_t size = datagram.payload.size();
    // While the resolver is known its answers are read through its own flow from the server, at
    // once, whatever the lookup's flow still waits for; that flow then holds none of them.
    const bool readApart = answer && options_.resolverToken.has_value();
    if (readApart) readAnswer(datagram.local, datagram.remote, std::move(datagram.payload), time);
    LiveDatagramFlow* const followed =
        follow(datagram.local, datagram.remote, datagram.outbound, readApart ? 0 : size, time);
    if (!followed) return;
    LiveDatagramFlow& flow = *followed;
    flow.lastActivity = time;
    uint64_t& count = datagram.outbound ? flow.outboundCount : flow.inboundCount;
    const uint64_t offset = count;
    count += size;
    if (readApart) return;
    switch (flow.stage) {
        case LiveDatagramFlow::Stage::deciding:
        case LiveDatagramFlow::Stage::paused:
            if (!hold(flow, {datagram.outbound, offset, std::move(datagram.payload), datagram.local}, answer,
                      options_.heldDatagramBytesPerFlow) &&
                answer) {
                answerLost(datagram.local, datagram.remote);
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

LiveDatagramFlow* LiveRedirectHost::follow(const NetworkEndpoint& local, const NetworkEndpoint& remote,
                                           bool outbound, size_t heldSize, double time) {
    const std::string key = DatagramFlowKey::of(local, remote);
    auto found = datagramFlows_.find(key);
    if (found != datagramFlows_.end() && time - found->second->lastActivity >= options_.udpIdleTimeout) {
        closeDatagramFlow(key);
        found = datagramFlows_.end();
    }
    if (found != datagramFlows_.end()) return found->second.get();
    // Other than a DNS answer, what arrives belongs to a flow that left first; on its own it
    // makes none.
    if (!outbound && remote.port != LiveDatagramFlow::dnsPort) return nullptr;
    if (!roomForFlow()) {
        refuseDatagramFlow(local, remote, datagramTableFull_, "the UDP flow table is full");
        return nullptr;
    }
    // A flow is decided by what its first datagram shows: one that cannot be held cannot be decided.
    if (heldSize > options_.heldDatagramBytesPerFlow || heldDatagramBytes_ + heldSize > options_.heldDatagramBytes) {
        refuseDatagramFlow(local, remote, datagramBytesHeld_, "the datagrams held for new UDP flows fill their room");
        return nullptr;
    }
    return &newDatagramFlow(key, local, remote, false, time);
}

bool LiveRedirectHost::roomForFlow() {
    // Idle flows end to make room; a flood of new flows runs over the table at most once per
    // look at the clock, not once per datagram.
    if (datagramFlows_.size() >= options_.datagramFlowLimit) checkTimers(mainLoop());
    return datagramFlows_.size() < options_.datagramFlowLimit;
}

LiveDatagramFlow& LiveRedirectHost::newDatagramFlow(const std::string& key, const NetworkEndpoint& local,
                                                    const NetworkEndpoint& remote, bool resolverAnswers,
                                                    double time) {
    auto flow = std::make_unique<LiveDatagramFlow>();
    flow->identifier = UUID::random();
    flow->local = local;
    flow->remote = remote;
    flow->resolverAnswers = resolverAnswers;
    flow->openedAt = time;
    flow->lastActivity = time;
    datagramFlowsByFlow_[flow->identifier] = key;
    mainLoop().identification->async([this, identifier = flow->identifier, local, remote, resolverAnswers] {
        identifyDatagramFlow(identifier, local, remote, resolverAnswers);
    });
    return *datagramFlows_.emplace(key, std::move(flow)).first->second;
}

bool LiveRedirectHost::hold(LiveDatagramFlow& flow, LiveDatagramFlow::Held datagram, bool answer, size_t room) {
    const size_t size = datagram.payload.size();
    if ((!answer && flow.heldOthers >= options_.heldDatagramsPerFlow) || flow.heldBytes + size > room ||
        heldDatagramBytes_ + size > options_.heldDatagramBytes) {
        return false;
    }
    flow.heldBytes += size;
    heldDatagramBytes_ += size;
    if (answer) {
        // New connections wait until the filter has seen the DNS answers held.
        if (flow.answersTicket == 0) flow.answersTicket = heldAnswers_.hold();
    } else {
        ++flow.heldOthers;
    }
    flow.held.push_back(std::move(datagram));
    return true;
}

void LiveRedirectHost::identifyDatagramFlow(UUID identifier, NetworkEndpoint local, NetworkEndpoint remote,
                                           bool resolverAnswers) {
    if (closing_.load()) return;
    // The resolver's answers have no socket of their own: theirs is the resolver's flow.
    const std::optional<SocketOwner> socketOwner =
        resolverAnswers ? std::nullopt : kernel_.origin.owner(FilterFlow::udp, local, remote);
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
    flow.heldOthers = 0;
    flow.held.clear();
    releaseAnswers(flow);
}

void LiveRedirectHost::applyNewFlowVerdict(LiveDatagramFlow& flow, const NewFlowVerdict& verdict) {
    flow.reporting.follow(verdict, now());
    if (std::holds_alternative<NewFlowVerdict::Allow>(verdict.action)) {
        flow.stage = LiveDatagramFlow::Stage::passing;
    } else if (std::holds_alternative<NewFlowVerdict::Drop>(verdict.action)) {
        dropDatagramFlow(flow);
    } else if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) {
        if (flow.stage == LiveDatagramFlow::Stage::paused) {  // resumed with another pause
            abandonPaused(flow);
        } else if (std::optional<NewFlowVerdict> resumed = std::exchange(flow.earlyResume, std::nullopt)) {
            flow.stage = LiveDatagramFlow::Stage::paused;
            applyNewFlowVerdict(flow, *resumed);
        } else {
            flow.stage = LiveDatagramFlow::Stage::paused;
            if (now() - flow.openedAt >= options_.pauseLimit) abandonPaused(flow);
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
    flow.heldOthers = 0;
    for (const LiveDatagramFlow::Held& datagram : held) {
        showDatagram(flow, datagram.outbound, datagram.offset, datagram.payload);
    }
    releaseAnswers(flow);
    // A lookup's answers were shown as the verdict asked (a drop stays in the kernel): nothing
    // more is read from it, and the next query or answer of the same ends makes a flow of its own.
    // The resolver's answers last only while the filter reads them, so that a later answer finds a
    // flow decided again. The flow is gone when this returns.
    if (flow.isLookup() || (flow.resolverAnswers && flow.stage != LiveDatagramFlow::Stage::inspecting)) {
        const std::string key = datagramFlowsByFlow_.at(flow.identifier);
        closeDatagramFlow(key);
    }
}

void LiveRedirectHost::showDatagram(LiveDatagramFlow& flow, bool outbound, uint64_t offset,
                                    const std::vector<uint8_t>& payload) {
    PeekWindow& window = outbound ? flow.outboundWindow : flow.inboundWindow;
    if (flow.stage != LiveDatagramFlow::Stage::inspecting || window.skips(offset, payload) ||
        !window.due(offset + payload.size())) {
        return;
    }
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
        (outbound ? flow.outboundWindow : flow.inboundWindow)
            .passAndPeek(std::get<DataVerdict::PassPeek>(verdict.action));
        if (!flow.outboundWindow.hearsEnd() && !flow.inboundWindow.hearsEnd()) {
            flow.stage = LiveDatagramFlow::Stage::passing;
        }
    }
}

void LiveRedirectHost::dropDatagramFlow(LiveDatagramFlow& flow) {
    flow.stage = LiveDatagramFlow::Stage::dropped;
    releaseHeld(flow);
    // What already passed cannot be called back; the kernel stops what follows.
    if (!flow.resolverAnswers) pendingDrops_.push_back({flow.local, flow.remote});
}

void LiveRedirectHost::abandonPaused(LiveDatagramFlow& flow) {
    // The resolver's answers it held were never read, though their apps have them.
    if (flow.resolverAnswers) {
        for (const LiveDatagramFlow::Held& answer : flow.held) answerLost(answer.local, flow.remote);
    }
    dropDatagramFlow(flow);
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
    endDatagramFlow(flow);
    releaseHeld(flow);
    if (flow.owner) datagramShares_.giveBack(*flow.owner);
    datagramFlowsByFlow_.erase(flow.identifier);
    datagramFlows_.erase(found);
}

void LiveRedirectHost::endDatagramFlow(LiveDatagramFlow& flow) {
    // A flow still being decided (datagrams to port 443 that are no QUIC) is decided on what it
    // showed, as the replay decides it at its end: its datagrams went out, so it is recorded.
    if (flow.stage == LiveDatagramFlow::Stage::inspecting && flow.outboundWindow.hearsEnd()) {
        applyDataVerdict(flow, true, provider_->handleOutboundDataComplete(flow.flow));
    }
    if (flow.isOpen() && flow.reporting.reports) {
        report(flow.flow, FilterReport::Event::flowClosed, flow.inboundCount, flow.outboundCount);
    }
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
            abandonPaused(flow);
            // Decided: a lookup ends (the kernel keeps the drop), and so do the resolver's answers.
            if (flow.isLookup() || flow.resolverAnswers) idle.push_back(key);
        } else if (flow.isOpen() && flow.reporting.statisticsDue(time, options_.statisticsInterval)) {
            report(flow.flow, FilterReport::Event::flowStatistics, flow.inboundCount, flow.outboundCount);
        }
    }
    for (const std::string& key : idle) closeDatagramFlow(key);
}

}  // namespace tovrin
