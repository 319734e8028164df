/*
 * Checks that the fake and replay provider hosts keep their flow bookkeeping right when resumes
 * come from several threads at once. In the first test, two threads resume every flow, a third
 * notes each flow as paused, and a fourth swaps observers while changing the configuration. In the
 * second test, a capture of 100 TCP flows is written and replayed into a provider that pauses each
 * new flow. That provider resumes each flow from its identity queue and sends a drop for an
 * unknown flow from a second queue. The counts must show each flow passed once and none left
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/FakeProviderHost.h"
#include "TovrinPlatform/testing/FilterFlowBuilder.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

// Identity work and time-outs resume paused flows from their own threads while the test notes
// pauses and closes, and the configuration changes while observers come and go.
TEST(ProviderHostConcurrency, TheFakeHostTakesResumesAndConfigurationChangesFromManyThreads) {
    FakeProviderHost host;
    std::vector<FilterFlowRef> flows;
    for (int i = 0; i < 200; ++i) flows.push_back(FilterFlowBuilder().build());
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    // Both threads resume the same flows in the same order, so each flow gets two competing
    // resumes that can land before or after its pause is noted.
    for (int t = 0; t < 2; ++t) {  // the lookup and the timer race for every flow
        threads.emplace_back([&] {
            for (const auto& flow : flows) host.resumeFlow(flow, NewFlowVerdict::allow());
        });
    }
    threads.emplace_back([&] {
        for (const auto& flow : flows) host.notePaused(flow);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            // The observation lasts for one loop pass only, so an observer is added before each
            // change and removed after it.
            Observation observation = host.observeConfiguration([&](const FilterConfiguration&) { ++seen; });
            host.setVendorConfiguration(PropertyListValue::Dictionary{{"AllowPause", i % 2 == 0}});
        }
    });
    for (auto& thread : threads) thread.join();

    size_t accepted = 0;
    for (const auto& resume : host.resumes()) accepted += resume.ignored ? 0 : 1;
    EXPECT_EQ(accepted, flows.size()) << "exactly one resume of each paused flow counts";
    // There are 50 rounds, so this asks for at least two observer calls per round on average.
    EXPECT_GE(seen.load(), 100);
}

// A replay whose filter resumes every paused flow from its identity queue, while another thread
// resumes flows that are not paused.
TEST(ProviderHostConcurrency, AReplayTakesResumesFromOtherThreads) {
    TemporaryFolder folder;
    const auto path = folder.path() / "capture.pcap";
    const PacketBuilder builder;
    constexpr int flowCount = 100;
    {
        CaptureFileWriter writer(path, LinkLayer::ethernet);
        // Each flow uses its own client port, 40000 plus i, sends its SYN at second i and sends 20
        // bytes of data half a second later.
        for (int i = 0; i < flowCount; ++i) {
            const TCPConversation tcp(builder, {"10.0.0.2", uint16_t(40000 + i)}, {"192.0.2.10", 443});
            writer.write(i, tcp.syn());
            writer.write(i + 0.5, tcp.client(0, std::vector<uint8_t>(20, 'a')));
        }
    }

    class PausingProvider final : public ContentFilterProvider {
      public:
        explicit PausingProvider(ProviderHost& host) : host_(host) {}
        void startFilter(StartCompletion completion) override {
            // The completion is passed straight to apply, so starting finishes only when the
            // settings are in place.
            host_.apply(FilterSettings::everyOutboundFlow(), std::move(completion));
        }
        void stopFilter(ProviderStopReason, StopCompletion completion) override {
            // Stopping completes on a detached thread, not on the thread that called stop.
            std::thread([completion = std::move(completion)]() mutable { completion(); }).detach();
        }
        NewFlowVerdict handleNewFlow(const FilterFlowRef& flow) override {
            // Resuming with an outbound peek is what lets handleOutboundData see each flow's 20
            // bytes.
            identity_.async([this, flow] { host_.resumeFlow(flow, NewFlowVerdict::peekOutbound(4096)); });
            // This flow is built fresh and was never paused, so its drop verdict must leave every
            // replayed flow alone.
            stray_.async([this] { host_.resumeFlow(FilterFlowBuilder().build(), NewFlowVerdict::drop()); });
            return NewFlowVerdict::pause();
        }
        DataVerdict handleOutboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t>) override {
            ++shown;
            return DataVerdict::allow();
        }
        DataVerdict handleOutboundDataComplete(const FilterFlowRef&) override { return DataVerdict::allow(); }
        DataVerdict handleInboundData(const FilterFlowRef&, int64_t, std::span<const uint8_t>) override {
            return DataVerdict::allow();
        }
        void handleReport(const FilterReport&) override {}

        int shown = 0;

      private:
        ProviderHost& host_;
        LinuxSerialQueue identity_{"Tovrin.filter.identity", LinuxSerialQueue::Priority::userInitiated};
        LinuxSerialQueue stray_{"stray", LinuxSerialQueue::Priority::userInitiated};
    };

    CaptureReplayHost host;
    auto provider = std::make_unique<PausingProvider>(host);
    host.replay(path, *provider);
    const int shown = provider->shown;
    provider.reset();  // ends its queues: every stray resume has been made
    EXPECT_EQ(shown, flowCount);
    // Every flow passing and none left unresumed shows the stray drops reached no real flow.
    EXPECT_EQ(host.summary().counts.passed, uint64_t(flowCount));
    EXPECT_EQ(host.summary().counts.neverResumed, 0u);
}

}  // namespace
}  // namespace tovrin
