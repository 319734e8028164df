// The control socket end to end in one process: a client's status request over the Unix socket,
// through the listener's loop and the connection's queue on a worker, and back (the aim is at most
// 50 us a round trip), and eight clients asking at once without a lost reply (the aim is at least
// 1,000 requests a second between them). Once over a service that only answers status, and once
// over the filter's own listener and handler on a runtime of its own. The round trip also counts
// the CPU time the whole process (client, listener and workers) spends on each one, which a
// shared machine's scheduling delays, unlike the real time, hardly move.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinFilter/ControlClient.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinFilter/FilterXPCListener.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/log/StandardErrorLogSink.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "TovrinPlatform/testing/FakeAccountServices.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"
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

// The filter's listener and handler over a runtime with an empty history, this program signed as
// the companion app. Peer checks run on one worker, one at a time, as the signing double wants.
struct FilterServer {
    TemporaryFolder folder;
    LinuxFileSystem files;
    ApplicationSupport storage{files, folder.path() / "support"};
    StandardErrorLogSink sink{LogPrivacyMask::random(false)};
    LogHandles log{sink};
    LinuxSerialQueue listQueue{"Tovrin.filter.blocklists", LinuxSerialQueue::Priority::utility};
    LinuxScheduler scheduler{4};
    LinuxScheduler checks{1};
    FakeHttpsClient https;
    BundleSettings bundle{nlohmann::json{{"TovrinAppBundleID", "org.tovrin.app"},
                                         {"TovrinTeamID", "TOVRINDEV1"},
                                         {"NetworkExtension", {{"NEMachServiceName", "bench.control"}}}}};
    FilterRuntime runtime{{Clock::system(), listQueue, scheduler, log, storage, bundle, https}};
    FakeCodeSigning signing;
    FakeProcessInfo processes;
    FakeAccountServices accounts;
    std::unique_ptr<FilterXPCListener> listener;

    FilterServer() {
        const auto pid = static_cast<uint32_t>(::getpid());
        processes.processes[pid].auditToken = signing.run(pid, 1, "/usr/bin/tovrin-ctl", ::geteuid());
        signing.code["/usr/bin/tovrin-ctl"].identifier = "org.tovrin.app";
        signing.code["/usr/bin/tovrin-ctl"].teamIdentifier = "TOVRINDEV1";
        listener = FilterXPCListener::make(bundle, {runtime, scheduler, checks, checks, signing, processes,
                                                    accounts, folder.path() / "run"});
        if (!listener || !listener->resume()) std::abort();
    }

    static FilterServer& shared() {
        static FilterServer server;
        return server;
    }
};

bool answered(const std::optional<ControlReply>& reply) { return reply && reply->values && reply->values->size() == 2; }

using Socket = const std::filesystem::path& (*)();
const std::filesystem::path& statusOnly() { return Server::shared().listener->path(); }
const std::filesystem::path& filter() { return FilterServer::shared().listener->socketPath(); }

// CPU time of every thread of this process so far, in microseconds.
double processCPUMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void BM_StatusRoundTrip(benchmark::State& state, Socket socket) {
    ControlClient client(socket());
    const double startCPU = processCPUMicroseconds();
    for (auto _ : state) {
        if (!answered(client.call(Method::status, {}))) {
            state.SkipWithError("a reply was lost");
            break;
        }
    }
    const double spent = processCPUMicroseconds() - startCPU;
    state.counters["process_cpu_us"] = spent / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK_CAPTURE(BM_StatusRoundTrip, statusOnly, &statusOnly)->UseRealTime();
BENCHMARK_CAPTURE(BM_StatusRoundTrip, filter, &filter)->UseRealTime();

// Eight clients, each on its own connection and thread, asking one request after another.
void BM_EightClientsSustained(benchmark::State& state, Socket socket) {
    ControlClient client(socket());
    int64_t asked = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        if (!answered(client.call(Method::status, {}))) ++lost;
        ++asked;
    }
    state.SetItemsProcessed(asked);
    state.counters["lost"] = static_cast<double>(lost);  // summed over the threads
}
BENCHMARK_CAPTURE(BM_EightClientsSustained, statusOnly, &statusOnly)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_EightClientsSustained, filter, &filter)->Threads(8)->UseRealTime();

// The same clients keeping several requests under way, whose replies may come back in any order.
void BM_EightClientsPipelined(benchmark::State& state, Socket socket) {
    constexpr int depth = 8;
    ControlClient client(socket());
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
BENCHMARK_CAPTURE(BM_EightClientsPipelined, statusOnly, &statusOnly)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_EightClientsPipelined, filter, &filter)->Threads(8)->UseRealTime();

}  // namespace
