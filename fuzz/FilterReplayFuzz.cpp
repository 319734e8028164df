// The filter's own flow handling (FilterDataProvider over a runtime with rules, a list and the
// traffic history) behind replayed packets: the first-packet readers, the DNS answers of the
// resolver, the identity cache and its time-outs, the verdicts and their events, as a capture
// drives them. Flows from local port 1 belong to an app whose identity is known, from port 2 to a
// process whose identity is looked up (and so waits), from port 53 to the resolver; others carry
// no app.
//
// Every verdict must name a host, and every record of the traffic history must be written as JSON
// that reads back as the record, or be refused as one that cannot be written.
//
// Input: byte 0 picks the link layer, byte 1 the rules (bit 0: block new apps; bit 1: the list is
// enabled), then packets as the replay fuzz target reads them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/JSONWriting.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinFilter/ProcessKey.h"
#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"
#include "fuzz/support/CapturedPacketFeed.h"
#include "fuzz/support/ManualRuntime.h"

namespace {

using namespace tovrin;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::vector<uint8_t> bytesOf(const AuditToken::Bytes& token) { return {token.begin(), token.end()}; }

struct Filter : fuzz::ManualRuntime {
    explicit Filter(uint8_t rules) {
        RuleSet set;
        set.blockNewApps = (rules & 1) != 0;
        if (rules & 2) set.enabledLists = std::vector<std::string>{"custom-a"};
        runtime.replaceRules(set, std::nullopt);
        listQueue.async([this] { runtime.saveList("custom-a", "A", "", "ads.example\ntracker.example\n"); });
        settle();

        const auto known = signing.run(100, 1, "/usr/bin/curl");
        runtime.identities().store(AppIdentity(AppIdentity::Signer::unverified(), "/usr/bin/curl"),
                                   *ProcessKey::fromAuditToken(bytesOf(known)));
        options.appTokensByLocalPort[1] = bytesOf(known);
        options.appTokensByLocalPort[2] = bytesOf(signing.run(200, 1, "/opt/unknown"));
        options.resolverToken = bytesOf(signing.run(53, 1, "/usr/lib/systemd/systemd-resolved"));
        options.pauseLimit = 0;
        options.udpIdleTimeout = 2;
        options.statisticsInterval = 1;
        options.reassembly = {.heldSegments = 8, .heldBytes = 2048};
        options.heldBytesPerDirection = 1024;
    }

    FakeCodeSigning signing;
    FakeProcessInfo processes;
    ProcessIdentityLookup lookup{signing, processes};
    ManualQueue identityQueue{"Tovrin.filter.identity"};
    CaptureReplayOptions options;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Filter filter(data[1]);
    CaptureReplayHost host(filter.options);
    FilterDataProvider provider(filter.runtime,
                                {host, filter.identityQueue, filter.scheduler, filter.lookup, &host.summary()});
    host.begin(provider);
    // The clock keeps pace with the packets, so that identity time-outs fall due as they would.
    fuzz::feedPackets(host, fuzz::linkLayerOf(data[0]), std::span<const uint8_t>(data + 2, size - 2), [&] {
        filter.identityQueue.runAll();
        filter.scheduler.advance(0.5);
        filter.settle();
    });
    // The end waits for the provider to stop, which waits for work run here.
    std::atomic<bool> ended = false;
    std::thread ending([&] {
        host.end();
        ended = true;
    });
    while (!ended) {
        filter.identityQueue.runAll();
        filter.settle();
        std::this_thread::yield();
    }
    ending.join();
    filter.identityQueue.runAll();
    filter.settle();

    std::vector<FlowEvent> events;
    while (filter.runtime.events().take(events, 256) > 0) {
    }
    for (const FlowEvent& event : events) {
        if (const auto* decided = std::get_if<FlowEvent::Decided>(&event.value)) check(!decided->host.empty());
    }
    for (const TrafficRecord& record : filter.runtime.traffic().records(std::nullopt, std::nullopt)) {
        std::string text;
        try {
            text = JSONWriting::text(record.toJSON());
        } catch (const EncodingError&) {
            continue;
        }
        check(TrafficRecord::fromJSON(nlohmann::json::parse(text)) == record);
    }
    return 0;
}
