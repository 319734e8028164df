// The control socket end to end in one process: a client's status request over the Unix socket,
// through the listener's loop and the connection's queue on a worker, and back (the aim is at most
// 50 us a round trip), and eight clients asking at once without a lost reply (the aim is at least
// 1,000 requests a second between them).
#include <benchmark/benchmark.h>

#include <memory>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinFilter/ControlClient.h"
#include "TovrinPlatform/ControlSocketListener.h"
#include "TovrinPlatform/LinuxScheduler.h"
#include "TovrinPlatform/StandardErrorLogSink.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace {

using namespace tovrin;
using Method = TovrinFilterXPC::Method;

// Answers status at once, as the filter does: two counters read from memory.
class StatusService final : public ControlService {
  public:
    class Session final : public ControlSession {
      public:
        void handle(ControlRequest request, ControlReplier reply) override {
            if (request.method == static_cast<uint8_t>(Method::status)) {
                reply({ControlValue(uint64_t{1}), ControlValue(request.id)});
            }
        }
    };
    std::unique_ptr<ControlSession> open(const ControlPeer&) override { return std::make_unique<Session>(); }
};

// One listener for the whole program, as the filter has.
struct Server {
    TemporaryFolder folder;
    LinuxScheduler work{4};
    FakeControlPeerChecker checker;
    StatusService service;
    StandardErrorLogSink sink{LogPrivacyMask::random(false)};
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    std::unique_ptr<ControlSocketListener> listener =
        ControlSocketListener::open(folder.path() / "control.sock", {checker, service, work, work, logger});

    static Server& shared() {
        static Server server;
        return server;
    }
};

bool answered(const std::optional<ControlReply>& reply) { return reply && reply->values && reply->values->size() == 2; }

void BM_StatusRoundTrip(benchmark::State& state) {
    ControlClient client(Server::shared().listener->path());
    for (auto _ : state) {
        const auto reply = client.call(Method::status, {});
        if (!answered(reply)) {
            state.SkipWithError("a reply was lost");
            break;
        }
    }
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// Eight clients, each on its own connection and thread, asking one request after another.
void BM_EightClientsSustained(benchmark::State& state) {
    ControlClient client(Server::shared().listener->path());
    int64_t asked = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        if (!answered(client.call(Method::status, {}))) ++lost;
        ++asked;
    }
    state.SetItemsProcessed(asked);
    state.counters["lost"] = static_cast<double>(lost);  // summed over the threads
}
BENCHMARK(BM_EightClientsSustained)->Threads(8)->UseRealTime();

// The same clients keeping several requests under way, whose replies may come back in any order.
void BM_EightClientsPipelined(benchmark::State& state) {
    constexpr int depth = 8;
    ControlClient client(Server::shared().listener->path());
    int64_t asked = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        uint64_t ids[depth];
        for (uint64_t& id : ids) id = client.send(Method::status, {}).value_or(0);
        // Waited for in reverse, so most replies arrive before their turn and are kept.
        for (int i = depth - 1; i >= 0; --i) {
            if (!answered(client.wait(ids[i]))) ++lost;
        }
        asked += depth;
    }
    state.SetItemsProcessed(asked);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_EightClientsPipelined)->Threads(8)->UseRealTime();

}  // namespace
