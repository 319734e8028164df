// The whole filter as users run it: the tovrin-filter program replaying a capture of 100,000 flows
// (four of five TLS connections, one of five DNS lookups, each flow naming a host of its own) into
// a state folder that holds eight installed lists of 200,000 names (those of
// CompiledBlocklistsBench), every one enabled by the rules. Each flow leaves from one of eight
// local ports that --app gives to a running process (four `sleep` and four `tail`), so every flow's
// app is looked up once per process and then taken from the cache; each flow is decided, its
// verdict line logged at info level, recorded and flushed into the traffic database. Items are
// flows; also packets/s, "peak MiB" (the program's largest resident size; "bench MiB" is this
// benchmark's own, below which it cannot be measured), "cpu s" (user and system time of one run)
// and "page faults" (the minor faults of one run: each fresh page the program touches).
//
// Also the program's start-up with the same lists, on a capture of one flow: its peak resident
// size and CPU time, beside the same start with no list installed ("peak MiB" of the two apart is
// what loading the lists holds at its peak; compare CompiledBlocklistsBench's peakHeap_MB, which
// counts heap bytes in MB of 10^6 and leaves out the list texts that benchmark holds throughout,
// where these are MiB of 2^20 resident pages: the program's, libraries' and thread stacks' too).
//
// TOVRIN_BENCH_FILTER, when set, names another build of the program to run, so that two builds
// can be compared in one sitting.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/ListLikeNames.h"
#include "bench/ReplayTraffic.h"
#include "bench/ResidentSize.h"

namespace {

using namespace tovrin;
namespace fs = std::filesystem;

constexpr int flowCount = 100000;
constexpr int appPorts = 8;
constexpr uint64_t listCount = 8;
constexpr uint64_t namesPerList = 200'000;

std::string listID(uint64_t list) { return "custom-list" + std::to_string(list); }

// A state folder with the eight lists installed as the filter stores them (normalised names, one
// per line) and rules that enable them all; or with neither.
void makeState(const fs::path& folder, bool withLists) {
    fs::create_directories(folder / "lists");
    if (!withLists) return;
    std::string enabled;
    for (uint64_t list = 0; list < listCount; ++list) {
        bench::writeInstalledList(folder / "lists" / (listID(list) + ".txt"), list, namesPerList);
        enabled += (list ? ", \"" : "\"") + listID(list) + "\"";
    }
    std::ofstream(folder / "rules.json") << R"({"version": 1, "rules": {"rules": [], "enabledLists": [)" << enabled
                                         << "]}}";
}

// Processes that run until they are ended, to own the flows of the --app ports.
class Apps {
  public:
    Apps() {
        for (int i = 0; i < appPorts; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, STDIN_FILENO);
                if (i % 2) {
                    ::execlp("tail", "tail", "-f", "/dev/null", static_cast<char*>(nullptr));
                } else {
                    ::execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
                }
                ::_exit(127);
            }
            pids_.push_back(child);
        }
    }
    ~Apps() {
        for (const pid_t pid : pids_) {
            if (pid > 0) ::kill(pid, SIGTERM);
        }
        for (const pid_t pid : pids_) {
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
    }
    Apps(const Apps&) = delete;
    Apps& operator=(const Apps&) = delete;

    // "--app PORT=PID" for each port of the traffic.
    std::vector<std::string> arguments() const {
        std::vector<std::string> made;
        for (int i = 0; i < appPorts; ++i) {
            made.push_back("--app");
            made.push_back(std::to_string(20000 + i) + "=" + std::to_string(pids_[static_cast<size_t>(i)]));
        }
        return made;
    }

  private:
    std::vector<pid_t> pids_;
};

// Runs the program with these arguments, its output discarded; the child's resource use, or
// false when it did not finish well.
bool runFilter(const std::vector<std::string>& arguments, rusage& usage) {
    const char* const other = std::getenv("TOVRIN_BENCH_FILTER");
    const char* const program = other && *other ? other : TOVRIN_FILTER_PATH;
    std::vector<char*> argv{const_cast<char*>("tovrin-filter")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double cpuSeconds(const rusage& usage) {
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the program once per iteration on the capture, each time with a fresh copy of the state.
void runOnCapture(benchmark::State& state, const fs::path& capture, bool withLists,
                  const std::vector<std::string>& extra) {
    TemporaryFolder folder;
    const fs::path made = folder.path() / "state";
    makeState(made, withLists);
    long peakKiB = 0;
    double cpu = 0;
    double faults = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path stateFolder = folder.path() / ("state-" + std::to_string(run++));
        fs::copy(made, stateFolder, fs::copy_options::recursive);
        std::vector<std::string> arguments{"--state", stateFolder.string(), "--log-level", "info"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(capture.string());
        state.ResumeTiming();
        rusage usage{};
        if (!runFilter(arguments, usage)) {
            state.SkipWithError("tovrin-filter did not finish");
            break;
        }
        state.PauseTiming();
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
        cpu += cpuSeconds(usage);
        faults += static_cast<double>(usage.ru_minflt);
        fs::remove_all(stateFolder);
        state.ResumeTiming();
    }
    state.counters["peak MiB"] = static_cast<double>(peakKiB) / 1024.0;
    state.counters["bench MiB"] = bench::residentMiB();
    state.counters["cpu s"] = cpu / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["page faults"] = faults / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// A forked child's largest resident size starts at its parent's size when it forked, so the
// capture is made and written by a child of its own, which takes the packets' memory with it: the
// benchmark stays small, and the filter's figure its own. Gives the capture and its packet count.
std::pair<fs::path, size_t> writeCapture(const fs::path& folder, int flows, int localPorts) {
    const fs::path capture = folder / "traffic.pcap";
    const pid_t child = ::fork();
    if (child == 0) {
        {
            CaptureFileWriter writer(capture, LinkLayer::ethernet);
            for (const auto& [time, frame] : bench::makeTraffic(flows, localPorts).packets) writer.write(time, frame);
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {capture, 0};
    }
    size_t packets = 0;
    CaptureFile reader(capture);
    while (reader.next()) ++packets;
    return {capture, packets};
}

void filterProcess(benchmark::State& state) {
    TemporaryFolder folder;
    const auto [capture, packets] = writeCapture(folder.path(), flowCount, appPorts);
    if (packets == 0) {
        state.SkipWithError("the capture could not be written");
        return;
    }
    const Apps apps;
    runOnCapture(state, capture, true, apps.arguments());
    state.SetItemsProcessed(state.iterations() * flowCount);
    state.counters["packets/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(filterProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Start-up (and the replay of one flow) with the eight lists, or with none.
void startUp(benchmark::State& state, bool withLists) {
    TemporaryFolder folder;
    runOnCapture(state, writeCapture(folder.path(), 1, 1).first, withLists, {});
}
BENCHMARK_CAPTURE(startUp, eightLists, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(startUp, noLists, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
