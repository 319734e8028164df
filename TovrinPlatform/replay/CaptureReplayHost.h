#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/SipHasher.h"
#include "TovrinPlatform/packets/CapturedPacket.h"
#include "TovrinPlatform/packets/LinkLayer.h"
#include "TovrinPlatform/packets/TransportSegment.h"
#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/ObservedConfiguration.h"
#include "TovrinPlatform/provider/ProviderHost.h"
#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/replay/CaptureReplayOptions.h"
#include "TovrinPlatform/replay/ReplayFlow.h"
#include "TovrinPlatform/replay/ReplayFlowKey.h"
#include "TovrinPlatform/replay/ReplaySummary.h"

namespace tovrin {

// Runs the filter over a capture file as the live system would run it over the traffic the file
// holds. Every TCP connection whose SYN it holds and every UDP flow (ended after a minute without
// packets) becomes a flow handed to the filter when it opens; the bytes the filter's verdicts ask
// for are shown in order at their offsets in each direction's stream, TCP segments put back in
// order first; flows that ask for reports get statistics reports every few capture seconds and a
// report when they close, with their byte counts. Dropped flows show nothing more.
//
// A paused flow holds the replay up until the filter resumes it (within options.pauseLimit real
// seconds), as the paused connection would hold up whatever followed from it. At the end of the
// capture every open flow closes and the filter is stopped; a stop request ends the replay early:
// the filter is shown no more bytes, a flow it still decides whose bytes went on meanwhile is told
// that its outbound side ended, and each open flow that asked for reports gets its closing report
// with its byte counts before the filter is stopped. A hole in a connection's stream that never
// fills is given up when the connection closes: the bytes after it count.
//
// All calls to the filter come from the thread that replays; resumeFlow and apply may come from
// any thread.
class CaptureReplayHost final : public ProviderHost {
  public:
    explicit CaptureReplayHost(CaptureReplayOptions options = {});
    ~CaptureReplayHost() override;

    void apply(FilterSettings settings, Completion completion) override;
    void resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) override;
    FilterConfiguration filterConfiguration() const override { return configuration_.current(); }
    Observation observeConfiguration(ConfigurationHandler handler) override {
        return configuration_.observe(std::move(handler));
    }

    // Replays a capture file through the provider: begin, every packet, end. Throws ReplayError
    // when the file cannot be read as a capture or the provider does not start.
    void replay(const std::filesystem::path& capture, ContentFilterProvider& provider);
    // The same over a capture already opened, so that a caller can refuse a bad capture before
    // anything else starts. A stop request ends a read that waits for more of the capture.
    void replay(CaptureFile& file, ContentFilterProvider& provider);

    // The steps of replay, for packets from elsewhere. begin starts the provider and applies its
    // settings (throwing ReplayError when it reports a failure); end closes every open flow (after
    // a stop request only with its closing report) and stops the provider, waiting for its
    // completion.
    void begin(ContentFilterProvider& provider);
    void feed(LinkLayer link, const CapturedPacket& packet);
    void end();

    // Asks the replay to stop at the next packet; safe from any thread (not from a signal handler
    // itself: have a thread wait for the signal).
    void requestStop();
    bool stopRequested() const { return stopRequested_.load(std::memory_order_relaxed); }

    // What the replay did; also the observer the filter reports its decisions to.
    ReplaySummary& summary() { return summary_; }
    const ReplaySummary& summary() const { return summary_; }

  private:
    using Direction = ReplayFlow::Direction;

    void completeApplications();
    void countIgnoredResumes();
    std::optional<NewFlowVerdict> waitForResume(const FilterFlowRef& flow);

    void handleTCP(const TransportSegment& segment);
    void handleUDP(const TransportSegment& segment);
    ReplayFlow* find(const ReplayFlowKey& key, bool& outbound);
    ReplayFlow& open(const ReplayFlowKey& key);
    FilterFlowRef makeFlow(const ReplayFlowKey& key) const;

    void addStream(ReplayFlow& flow, bool outbound, uint32_t sequence, const TransportSegment& segment);
    void show(ReplayFlow& flow, bool outbound);
    void applyNewFlowVerdict(ReplayFlow& flow, const NewFlowVerdict& verdict);
    void applyDataVerdict(ReplayFlow& flow, Direction& direction, const DataVerdict& verdict);
    void outboundEnded(ReplayFlow& flow);
    // Gives up the holes a connection's streams still wait on: the bytes held past them count.
    void giveUpHoles(ReplayFlow& flow);
    void reportIfDue(ReplayFlow& flow);
    void report(ReplayFlow& flow, FilterReport::Event event);
    void close(ReplayFlow& flow);
    // Counts the flow in the summary under the outcome it stands at.
    void countOutcome(const ReplayFlow& flow);
    void closeIdleDatagramFlows();

    CaptureReplayOptions options_;
    ObservedConfiguration configuration_;
    ReplaySummary summary_;
    ContentFilterProvider* provider_ = nullptr;

    // Shared with the provider's threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<FilterSettings, Completion>> applications_;
    std::deque<std::pair<FilterFlowRef, NewFlowVerdict>> resumes_;
    std::optional<std::optional<ProviderError>> started_;
    std::atomic<bool> pending_ = false;  // applications or resumes wait
    std::atomic<bool> stopRequested_ = false;
    CaptureFile* file_ = nullptr;  // the capture being replayed, for a stop to interrupt

    // The replaying thread's own.
    std::optional<FilterSettings> settings_;
    std::map<uint64_t, std::unique_ptr<ReplayFlow>> flows_;  // by number: closed in the order they began
    absl::flat_hash_map<ReplayFlowKey, ReplayFlow*, KeyedHash> byKey_;
    // TCP connections closed last, whose stragglers are no connection opened before the capture.
    static constexpr size_t recentlyClosedLimit = 4096;
    absl::flat_hash_set<ReplayFlowKey, KeyedHash> recentlyClosed_;
    std::deque<ReplayFlowKey> recentlyClosedOrder_;
    uint64_t nextNumber_ = 0;
    std::optional<double> now_;
    double nextIdleCheck_ = 0;
    std::vector<uint8_t> scratch_;
};

}  // namespace tovrin
