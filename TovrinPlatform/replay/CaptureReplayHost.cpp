/*
 * Replays a capture through a provider on one thread. begin starts the filter and waits for it;
 * then each packet is decoded, matched to a flow by its key in either direction, and handed to the
 * provider as new flows, data, ends and reports, until the file ends or a stop is requested. Other
 * threads only queue settings and resumes under mutex_, set pending_ and notify wake_; the
 * replaying thread drains those queues between packets or while it waits. end closes every
 * remaining flow, counts outcomes in summary_ and stops the provider, waiting for its completion.
 */
#include "TovrinPlatform/replay/CaptureReplayHost.h"

#include <chrono>
#include <variant>

#include "TovrinPlatform/packets/PacketDecoder.h"
#include "TovrinPlatform/provider/ProviderStop.h"
#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/replay/ReplayError.h"

namespace tovrin {

namespace {

// UDP flows to this remote port take the resolver's token as their process token when one is
// configured.
constexpr uint16_t dnsPort = 53;

}  // namespace

CaptureReplayHost::CaptureReplayHost(CaptureReplayOptions options)
    : options_(std::move(options)), configuration_(options_.configuration) {}

CaptureReplayHost::~CaptureReplayHost() = default;

// Those who wake the replaying thread notify while they hold the lock: once it sees what they did,
// the replay may end and the host go away, and nothing of theirs may touch it after that.

void CaptureReplayHost::apply(FilterSettings settings, Completion completion) {
    std::lock_guard lock(mutex_);
    applications_.emplace_back(std::move(settings), std::move(completion));
    // pending_ lets feed skip the lock when nothing was queued. This release store pairs with the
    // acquire exchange there.
    pending_.store(true, std::memory_order_release);
    wake_.notify_all();
}

void CaptureReplayHost::resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) {
    std::lock_guard lock(mutex_);
    // Queued for waitForResume, or counted as ignored at the next packet when no flow waits.
    resumes_.emplace_back(flow, std::move(verdict));
    pending_.store(true, std::memory_order_release);
    wake_.notify_all();
}

void CaptureReplayHost::requestStop() {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a replay that registers file_ afterwards still sees the stop and
    // interrupts at once.
    stopRequested_.store(true, std::memory_order_relaxed);
    // A capture read from a pipe may wait for bytes that never come: the read ends now.
    if (file_) file_->interrupt();
    wake_.notify_all();
}

void CaptureReplayHost::replay(const std::filesystem::path& capture, ContentFilterProvider& provider) {
    CaptureFile file(capture);
    replay(file, provider);
}

void CaptureReplayHost::replay(CaptureFile& file, ContentFilterProvider& provider) {
    {
        std::lock_guard lock(mutex_);
        file_ = &file;
        // A stop requested before file_ was set interrupted nothing, so the read is cut short
        // here.
        if (stopRequested()) file.interrupt();
    }
    begin(provider);
    while (!stopRequested()) {
        const std::optional<CapturedPacket> packet = file.next();
        if (!packet) break;
        feed(file.linkLayer(), *packet);
    }
    {
        std::lock_guard lock(mutex_);
        file_ = nullptr;
    }
    // A read that the stop cut short is no fault of the capture.
    if (!stopRequested()) summary_.counts.readError = file.readError();
    end();
}

void CaptureReplayHost::begin(ContentFilterProvider& provider) {
    provider_ = &provider;
    // started_ becomes engaged even on success, holding an empty error; that is how the wait below
    // tells done from not yet.
    provider.startFilter([this](std::optional<ProviderError> error) {
        std::lock_guard lock(mutex_);
        started_ = std::move(error);
        wake_.notify_all();
    });
    // The system applies settings after the provider asked and calls back later, never from
    // within the provider's own call.
    for (;;) {
        // Settings the provider asks for while starting are applied here, outside the lock, before
        // each wait.
        completeApplications();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return started_.has_value() || !applications_.empty(); });
        // Woken by an application rather than by the start: loop to complete it, then wait again.
        if (!started_) continue;
        if (*started_) throw ReplayError("the filter did not start: " + (*started_)->description);
        return;
    }
}

void CaptureReplayHost::completeApplications() {
    std::deque<std::pair<FilterSettings, Completion>> applications;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and completed outside it, so a completion may call apply
        // again; such a call lands in applications_ for a later round.
        applications.swap(applications_);
    }
    for (auto& [settings, completion] : applications) {
        // Every application succeeds, and the last one applied is the one open consults for new
        // flows.
        settings_ = std::move(settings);
        completion(std::nullopt);
    }
}

void CaptureReplayHost::countIgnoredResumes() {
    std::lock_guard lock(mutex_);
    summary_.counts.ignoredResumes += resumes_.size();
    resumes_.clear();
}

std::optional<NewFlowVerdict> CaptureReplayHost::waitForResume(const FilterFlowRef& flow) {
    // The deadline is fixed once, so resumes for other flows do not lengthen the wait. pauseLimit
    // counts seconds.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.pauseLimit);
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!resumes_.empty()) {
            auto [resumed, verdict] = std::move(resumes_.front());
            resumes_.pop_front();
            // Matched by identifier. A resume for any other flow, or with an empty ref, is counted
            // as ignored.
            if (resumed && resumed->identifier == flow->identifier) return std::move(verdict);
            ++summary_.counts.ignoredResumes;
        }
        // A stop abandons the wait, and the flow's verdict stays a pause.
        if (stopRequested()) return std::nullopt;
        // Only a timeout with nothing queued gives up. A notification or a spurious wakeup loops
        // back to drain the queue.
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && resumes_.empty())
            return std::nullopt;
    }
}

void CaptureReplayHost::feed(LinkLayer link, const CapturedPacket& packet) {
    if (stopRequested() || !provider_) return;
    // The exchange clears the flag before draining, so work queued during the drain sets it again
    // for the next packet.
    if (pending_.exchange(false, std::memory_order_acquire)) {
        completeApplications();
        countIgnoredResumes();
    }
    ++summary_.counts.packets;
    // The clock never goes backward: a packet stamped earlier than one already seen keeps the
    // later time.
    now_ = now_ ? std::max(*now_, packet.time) : packet.time;
    // Idle UDP flows are swept at most once per half idle timeout of capture time. With a 30 s
    // timeout and a sweep at t=100, the next sweep runs at the first packet at or after t=115.
    if (*now_ >= nextIdleCheck_) {
        closeIdleDatagramFlows();
        nextIdleCheck_ = *now_ + options_.udpIdleTimeout / 2;
    }
    const PacketDecoder::Result decoded = PacketDecoder::decode(link, packet);
    if (const auto* skip = std::get_if<PacketDecoder::Skip>(&decoded)) {
        // Undecodable packets are counted by their skip reason and otherwise ignored.
        ++summary_.counts.skipped[static_cast<size_t>(*skip)];
        return;
    }
    const auto& segment = std::get<TransportSegment>(decoded);
    if (segment.protocol == FilterFlow::tcp) {
        handleTCP(segment);
    } else {
        handleUDP(segment);
    }
}

// A flow's key holds its opener as the source, which makeFlow takes as the local side. A packet
// matching the key is outbound; a packet matching its reverse is inbound.
ReplayFlow* CaptureReplayHost::find(const ReplayFlowKey& key, bool& outbound) {
    if (const auto found = byKey_.find(key); found != byKey_.end()) {
        outbound = true;
        return found->second;
    }
    if (const auto found = byKey_.find(key.reversed()); found != byKey_.end()) {
        outbound = false;
        return found->second;
    }
    return nullptr;
}

void CaptureReplayHost::handleTCP(const TransportSegment& segment) {
    const ReplayFlowKey key{segment.source, segment.sourcePort, segment.destination, segment.destinationPort,
                            FilterFlow::tcp};
    bool outbound = true;
    ReplayFlow* flow = find(key, outbound);
    // Only a bare SYN opens a connection; a SYN with ACK is the answer and never opens one.
    if (segment.has(TransportSegment::syn) && !segment.has(TransportSegment::ack)) {
        // A retransmitted SYN with the same initial sequence keeps the existing flow.
        if (flow && outbound && flow->openingSequence == segment.sequence) return;  // the SYN again
        if (flow) close(*flow);  // its ports serve a new connection now
        flow = &open(key);
        outbound = true;
        flow->openingSequence = segment.sequence;
    }
    if (!flow) {
        // The last ACK after both FINs, or a reset after them, belongs to a connection just closed.
        if (!recentlyClosed_.contains(key) && !recentlyClosed_.contains(key.reversed())) {
            ++summary_.counts.withoutStart;
        }
        return;
    }
    Direction& direction = outbound ? flow->outbound : flow->inbound;
    uint32_t sequence = segment.sequence;
    if (segment.has(TransportSegment::syn)) {
        ++sequence;  // the SYN takes one sequence number before the first byte
        // Only the first SYN of this direction sets the stream's start, so a retransmission does
        // not move it.
        if (!direction.stream.started()) direction.stream.start(sequence);
    } else if (!direction.stream.started()) {
        direction.stream.start(sequence);  // the SYN-ACK is not in the capture
    }
    if (segment.has(TransportSegment::fin) && !direction.finOffset) {
        // The FIN comes after the segment's payload: a FIN segment at offset 1000 carrying 20
        // bytes ends the direction at 1020. Only the first FIN counts.
        direction.finOffset = direction.stream.offsetOf(sequence) + segment.payloadLength;
    }
    addStream(*flow, outbound, sequence, segment);
    reportIfDue(*flow);
    if (segment.has(TransportSegment::rst)) {
        // A reset closes both directions at once, whether or not any FIN was seen.
        close(*flow);
        return;
    }
    // The direction ends only once the stream's position reaches the FIN offset. A FIN that
    // arrives ahead of a hole waits for the hole to fill.
    if (direction.finOffset && static_cast<int64_t>(direction.stream.position()) >= *direction.finOffset &&
        !direction.ended) {
        direction.ended = true;
        // Only the outbound end is told to the filter; the inbound end only counts toward closing.
        if (outbound) outboundEnded(*flow);
    }
    if (flow->outbound.ended && flow->inbound.ended) close(*flow);
}

void CaptureReplayHost::handleUDP(const TransportSegment& segment) {
    const ReplayFlowKey key{segment.source, segment.sourcePort, segment.destination, segment.destinationPort,
                            FilterFlow::udp};
    bool outbound = true;
    ReplayFlow* flow = find(key, outbound);
    // A flow silent for udpIdleTimeout of capture time closes, and this datagram opens a new one.
    // Example: with a 60 s timeout and last activity at 100, a datagram at 160 reopens.
    if (flow && *now_ - flow->lastActivity >= options_.udpIdleTimeout) {
        close(*flow);
        flow = nullptr;
    }
    if (!flow) {
        flow = &open(key);
        outbound = true;
    }
    flow->lastActivity = *now_;
    Direction& direction = outbound ? flow->outbound : flow->inbound;
    // Each datagram's offset is the direction's byte count before it, so a direction's datagrams
    // share one run of offsets.
    const uint64_t offset = direction.count;
    direction.count += segment.payloadLength;
    // Only an inspecting flow keeps bytes, and a datagram the direction's filter does not want is
    // skipped without being kept.
    if (flow->state == ReplayFlow::State::inspecting && !direction.skips(offset, segment.payload)) {
        direction.keep(offset, segment.payload, options_.heldBytesPerDirection);
        show(*flow, outbound);
    }
    reportIfDue(*flow);
}

FilterFlowRef CaptureReplayHost::makeFlow(const ReplayFlowKey& key) const {
    FilterFlow flow;
    // A fresh random identifier, which waitForResume matches resumes by.
    flow.identifier = UUID::random();
    flow.socketProtocol = key.protocol;
    flow.remoteEndpoint = NetworkEndpoint::of(key.remoteAddress, key.remotePort);
    // Looked up by the local port; a match sets both the app and the process token.
    if (const auto app = options_.appTokensByLocalPort.find(key.localPort);
        app != options_.appTokensByLocalPort.end()) {
        flow.sourceAppAuditToken = app->second;
        flow.sourceProcessAuditToken = app->second;
    }
    // A DNS datagram's process becomes the resolver, while the app token stays the app's.
    if (key.protocol == FilterFlow::udp && key.remotePort == dnsPort && options_.resolverToken) {
        flow.sourceProcessAuditToken = options_.resolverToken;
    }
    return std::make_shared<const FilterFlow>(std::move(flow));
}

ReplayFlow& CaptureReplayHost::open(const ReplayFlowKey& key) {
    const uint64_t number = nextNumber_++;
    auto owned = std::make_unique<ReplayFlow>(key, makeFlow(key), number, options_.reassembly);
    ReplayFlow& flow = *owned;
    flow.lastActivity = *now_;
    ++(key.protocol == FilterFlow::tcp ? summary_.counts.tcpFlows : summary_.counts.udpFlows);
    // With no settings applied yet, every flow is allowed without asking the provider.
    const FilterSettings::Action action =
        settings_ ? settings_->actionForOutbound(*flow.flow) : FilterSettings::Action::allow;
    if (action == FilterSettings::Action::allow) {
        flow.pass();
        flow.state = ReplayFlow::State::unfiltered;
    } else if (action == FilterSettings::Action::drop) {
        flow.drop();
    } else {
        NewFlowVerdict verdict = provider_->handleNewFlow(flow.flow);
        if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) {
            // A pause blocks the replay until the matching resume, a stop or pauseLimit; no other
            // packet is fed meanwhile.
            std::optional<NewFlowVerdict> resumed = waitForResume(flow.flow);
            if (resumed) verdict = std::move(*resumed);
        }
        applyNewFlowVerdict(flow, verdict);
    }
    // Registered whatever the verdict, so the flow's later packets find it instead of opening a
    // new flow.
    byKey_[key] = &flow;
    flows_.emplace(number, std::move(owned));
    return flow;
}

void CaptureReplayHost::applyNewFlowVerdict(ReplayFlow& flow, const NewFlowVerdict& verdict) {
    flow.reporting.follow(verdict, *now_);
    if (std::holds_alternative<NewFlowVerdict::Allow>(verdict.action)) {
        flow.pass();
    } else if (std::holds_alternative<NewFlowVerdict::Drop>(verdict.action)) {
        flow.drop();
    } else if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) {
        // Paused and not resumed in time (or resumed with a pause): it passes nothing from now on.
        flow.drop();
        flow.state = ReplayFlow::State::paused;
        flow.reporting.reports = false;
    } else {
        const auto& data = std::get<NewFlowVerdict::FilterData>(verdict.action);
        flow.outbound.startFiltering(data.filterOutbound ? data.peekOutboundBytes : 0);
        flow.inbound.startFiltering(data.filterInbound ? data.peekInboundBytes : 0);
        flow.settle();
    }
}

void CaptureReplayHost::addStream(ReplayFlow& flow, bool outbound, uint32_t sequence,
                                  const TransportSegment& segment) {
    Direction& direction = outbound ? flow.outbound : flow.inbound;
    // Bytes that reassembly releases are kept for the filter up to heldBytesPerDirection. count
    // follows the reassembled position, so bytes past a hole are not counted until it fills or is
    // given up.
    direction.stream.add(sequence, segment.payload, segment.payloadLength,
                         [&](uint64_t offset, std::span<const uint8_t> bytes) {
                             direction.keep(offset, bytes, options_.heldBytesPerDirection);
                         });
    direction.count = direction.stream.position();
    show(flow, outbound);
}

void CaptureReplayHost::show(ReplayFlow& flow, bool outbound) {
    Direction& direction = outbound ? flow.outbound : flow.inbound;
    // Shows one delivery at a time, until nothing is due or a verdict ends inspection; each
    // verdict can change what is due next.
    while (flow.state == ReplayFlow::State::inspecting) {
        const std::optional<Direction::Delivery> delivery = direction.next(!flow.isTCP(), scratch_);
        if (!delivery) return;
        const auto offset = static_cast<int64_t>(delivery->offset);
        const DataVerdict verdict = outbound
                                        ? provider_->handleOutboundData(flow.flow, offset, delivery->bytes)
                                        : provider_->handleInboundData(flow.flow, offset, delivery->bytes);
        // Marked shown before the verdict is applied, so passAndPeek measures from the bytes just
        // shown.
        direction.markShown(*delivery);
        applyDataVerdict(flow, direction, verdict);
    }
}

void CaptureReplayHost::applyDataVerdict(ReplayFlow& flow, Direction& direction, const DataVerdict& verdict) {
    flow.reporting.follow(verdict, *now_);
    if (std::holds_alternative<DataVerdict::Allow>(verdict.action)) {
        flow.pass();
    } else if (std::holds_alternative<DataVerdict::Drop>(verdict.action)) {
        flow.drop();
    } else {
        if (!direction.passAndPeek(std::get<DataVerdict::PassPeek>(verdict.action))) flow.settle();
    }
}

void CaptureReplayHost::outboundEnded(ReplayFlow& flow) {
    // Told only when the flow is still inspecting and its outbound direction is watched or asked
    // to hear its end.
    if (flow.state != ReplayFlow::State::inspecting || !flow.outbound.hearsEnd()) return;
    applyDataVerdict(flow, flow.outbound, provider_->handleOutboundDataComplete(flow.flow));
    if (flow.state == ReplayFlow::State::inspecting && flow.outbound.hearsEnd()) {
        flow.outbound.stopFiltering();  // no outbound byte is left to show
        flow.settle();
    }
}

void CaptureReplayHost::reportIfDue(ReplayFlow& flow) {
    // Only open flows get reports, and only when their interval has passed in capture time.
    if (flow.isOpen() && flow.reporting.statisticsDue(*now_, options_.statisticsInterval)) {
        report(flow, FilterReport::Event::flowStatistics);
    }
}

void CaptureReplayHost::report(ReplayFlow& flow, FilterReport::Event event) {
    // Each direction's count: the reassembled stream position for TCP, the summed payload for UDP.
    provider_->handleReport(FilterReport{flow.flow, event, flow.inbound.count, flow.outbound.count});
}

void CaptureReplayHost::giveUpHoles(ReplayFlow& flow) {
    // Only TCP reassembles, so only TCP has holes to give up.
    if (!flow.isTCP()) return;
    for (Direction* direction : {&flow.outbound, &flow.inbound}) {
        // Kept only while the filter still looks at the direction.
        direction->stream.flush([&](uint64_t offset, std::span<const uint8_t> bytes) {
            direction->keep(offset, bytes, options_.heldBytesPerDirection);
        });
        direction->count = direction->stream.position();
    }
}

void CaptureReplayHost::close(ReplayFlow& flow) {
    // Holes that never filled are given up: what came after them counts, and a filter that still
    // looks at the flow sees it.
    giveUpHoles(flow);
    if (flow.isTCP()) {
        // Shows whatever the flush made due before the end is told.
        show(flow, true);
        show(flow, false);
    }
    outboundEnded(flow);
    if (flow.reporting.reports && flow.isOpen()) report(flow, FilterReport::Event::flowClosed);
    countOutcome(flow);
    if (flow.isTCP()) {
        // The set is bounded: at recentlyClosedLimit, the oldest key leaves first.
        if (recentlyClosedOrder_.size() == recentlyClosedLimit) {
            recentlyClosed_.erase(recentlyClosedOrder_.front());
            recentlyClosedOrder_.pop_front();
        }
        // A key that closes again is not queued twice.
        if (recentlyClosed_.insert(flow.key).second) recentlyClosedOrder_.push_back(flow.key);
    }
    // Erased from byKey_ first, because flows_.erase destroys the flow and flow.key with it.
    byKey_.erase(flow.key);
    flows_.erase(flow.number);
}

void CaptureReplayHost::countOutcome(const ReplayFlow& flow) {
    switch (flow.state) {
        // A flow still inspecting when it closes counts as passed, like one already passing.
        case ReplayFlow::State::inspecting:
        case ReplayFlow::State::passing:
            ++summary_.counts.passed;
            break;
        case ReplayFlow::State::dropped:
            ++summary_.counts.dropped;
            break;
        // A paused flow that never got its resume within pauseLimit.
        case ReplayFlow::State::paused:
            ++summary_.counts.neverResumed;
            break;
        case ReplayFlow::State::unfiltered:
            ++summary_.counts.unfiltered;
            break;
    }
}

void CaptureReplayHost::closeIdleDatagramFlows() {
    // Collected first, because close erases from flows_, which would break this loop.
    std::vector<ReplayFlow*> idle;
    for (const auto& [number, flow] : flows_) {
        if (!flow->isTCP() && *now_ - flow->lastActivity >= options_.udpIdleTimeout)
            idle.push_back(flow.get());
    }
    for (ReplayFlow* flow : idle) close(*flow);
}

void CaptureReplayHost::end() {
    if (!provider_) return;
    // Settings and resumes queued after the last packet are drained before flows end.
    if (pending_.exchange(false, std::memory_order_acquire)) {
        completeApplications();
        countIgnoredResumes();
    }
    // Without a stop, each flow closes as at its own end, showing the filter what the flush made
    // due.
    if (!stopRequested()) {
        while (!flows_.empty()) close(*flows_.begin()->second);
    } else {
        // A stop shows the filter no more bytes, but it ends every open flow: one the filter was
        // still deciding when some of its bytes had gone on (a TLS flow waiting for its server's
        // answer, datagrams that were no QUIC) hears of that end, as at a flow's own end, and is
        // decided on what it was shown; then every flow that asked for reports gets its final one,
        // with the bytes it moved past any hole, before the provider stops. Each counts as its
        // verdict stands.
        for (const auto& [number, flow] : flows_) {
            giveUpHoles(*flow);
            if (flow->movedAny()) outboundEnded(*flow);
            if (flow->reporting.reports && flow->isOpen()) report(*flow, FilterReport::Event::flowClosed);
            countOutcome(*flow);
        }
        // Cleared in bulk after the loop instead of through close, which would erase during the
        // iteration.
        byKey_.clear();
        flows_.clear();
    }
    // Waits for the provider's stop completion. The reason is userInitiated only when a stop was
    // requested.
    stopProviderAndWait(*provider_,
                        stopRequested() ? ProviderStopReason::userInitiated : ProviderStopReason::none);
    // Cleared, so a second end or a late feed does nothing.
    provider_ = nullptr;
}

}  // namespace tovrin
