#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "tests/filter/FlowPathFixture.h"
#include "tests/inspection/WireBytes.h"

namespace tovrin::test {
namespace {

using FlowPathConcurrencyTest = FlowPathFixture;

// Several callback threads hand over flows of known and unknown processes, peek at their first
// bytes and report them, while the identity queue and the time-outs race to resume the paused
// ones: every flow ends with exactly one verdict.
TEST_F(FlowPathConcurrencyTest, ManyFlowsFromSeveralThreadsGetOneVerdictEach) {
    block("unrelated.example");  // a name could change a verdict: allowed TLS flows are watched
    constexpr int threads = 4;
    constexpr int flowsPerThread = 150;
    const std::vector<uint8_t> known = knownProcess(10, browser);
    const std::vector<uint8_t> hello = readTestData("tls/clienthello-curl.bin");
    const std::span<const uint8_t> all(hello);
    std::atomic<int> paused = 0;
    std::atomic<int> decided = 0;
    std::atomic<bool> done = false;

    // One unknown process per thread, looked up once; its flows pause until then.
    std::vector<std::vector<uint8_t>> unknowns;
    for (int t = 0; t < threads; ++t) unknowns.push_back(signedBrowser(static_cast<uint32_t>(100 + t)));

    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            const std::vector<uint8_t>& unknown = unknowns[static_cast<size_t>(t)];
            for (int i = 0; i < flowsPerThread; ++i) {
                const bool fresh = i % 3 == 0;
                const FilterFlowRef flow = FilterFlowBuilder()
                                               .remoteAddress("192.0.2.10", 443)
                                               .appToken(fresh ? unknown : known)
                                               .build();
                const NewFlowVerdict verdict = host.handNewFlow(*provider, flow);
                if (verdict == NewFlowVerdict::pause()) {
                    ++paused;
                    continue;
                }
                if (verdict == NewFlowVerdict::filterData(true, 4096, true, 4096)) {
                    EXPECT_EQ(provider->handleOutboundData(flow, 0, all.first(64)),
                              DataVerdict::passPeek(0, TLSClientHelloParser::maxStreamSize));
                    EXPECT_EQ(provider->handleOutboundData(flow, 64, all.subspan(64)),
                              DataVerdict::passPeek(all.size(), TLSClientHelloParser::maxStreamSize));
                    EXPECT_EQ(provider->handleInboundData(flow, 0, serverHello()),
                              DataVerdict::allow().reporting());
                    provider->handleReport(
                        {flow, FilterReport::Event::flowClosed, 100, static_cast<uint64_t>(hello.size())});
                }
                ++decided;
            }
        });
    }
    std::thread identities([&] {
        while (!done) identityQueue.runAll();
    });
    std::thread timers([&] {
        while (!done) scheduler.advance(0.5);
    });
    for (std::thread& caller : callers) caller.join();
    done = true;
    identities.join();
    timers.join();
    identityQueue.runAll();
    scheduler.advance(FilterDataProvider::identityTimeout);

    const auto resumes = host.resumes();
    EXPECT_EQ(decided + paused, threads * flowsPerThread);
    EXPECT_EQ(static_cast<int>(resumes.size()), paused.load());
    for (const auto& resume : resumes) EXPECT_FALSE(resume.ignored);
}

}  // namespace
}  // namespace tovrin::test
