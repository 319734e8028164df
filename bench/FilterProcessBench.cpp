// The whole filter as users run it: the tovrin-filter program replaying a capture of 100,000 flows
// (four of five TLS connections, one of five DNS lookups) into a fresh state folder, every flow
// identified, decided, logged, recorded and flushed into its traffic database. Items are flows;
// "peak MiB" is the program's largest resident size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TovrinPlatform/CaptureFile.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/ReplayTraffic.h"

namespace {

using namespace tovrin;

constexpr int flowCount = 100000;

// Runs the program on the capture with its output discarded; the child's resource use, or none
// when it did not finish well.
bool runFilter(const std::filesystem::path& capture, const std::filesystem::path& state, rusage& usage) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(TOVRIN_FILTER_PATH, "tovrin-filter", "--state", state.c_str(), capture.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void filterProcess(benchmark::State& state) {
    TemporaryFolder folder;
    const auto capture = folder.path() / "traffic.pcap";
    {
        CaptureFileWriter writer(capture, LinkLayer::ethernet);
        for (const auto& [time, frame] : bench::makeTraffic(flowCount).packets) writer.write(time, frame);
    }
    long peakKiB = 0;
    int run = 0;
    for (auto _ : state) {
        const auto stateFolder = folder.path() / ("state-" + std::to_string(run++));
        std::filesystem::create_directories(stateFolder);
        rusage usage{};
        if (!runFilter(capture, stateFolder, usage)) {
            state.SkipWithError("tovrin-filter did not finish");
            break;
        }
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
    }
    state.SetItemsProcessed(state.iterations() * flowCount);
    state.counters["peak MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(filterProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
