// The whole filter as users run it: the tovrin-filter program replaying a capture of 100,000 flows
// shaped as a busy desktop's (bench/ReplayTraffic.h: some ninety connections open at once, their
// packets interleaved; three of four flows TLS connections that carry a real exchange's payloads,
// the server's answer a real ServerHello flight, one of five a DNS lookup and one of twenty a QUIC
// connection of 51 datagrams, 48 of them short-header; 1.3 million packets, each flow naming a host
// of its own) into a state folder that holds eight installed lists of 200,000 names (those of
// CompiledBlocklistsBench), every one enabled by the rules. Each flow leaves from one of eight
// local ports that --app gives to a running process (four `sleep` and four `tail`), so every flow's
// app is looked up once per process and then taken from the cache; each flow is decided, its
// verdict line logged at info level, recorded and flushed into the traffic database, and an allowed
// TLS flow is watched until its server's answer, an allowed QUIC flow for the rest of its
// datagrams. Items are flows; also packets/s, "peak MiB" (the program's largest resident size;
// "bench MiB" is this benchmark's own, below which it cannot be measured), "cpu s" (user and system
// time of one run) and "page faults" (the minor faults of one run: each fresh page the program
// touches).
//
// Also the program's start-up with the same lists, on a capture of one flow: its peak resident
// size and CPU time, beside the same start with no list installed ("peak MiB" of the two apart is
// what loading the lists holds at its peak; compare CompiledBlocklistsBench's peakHeap_MB, which
// counts heap bytes in MB of 10^6 and leaves out the list texts that benchmark holds throughout,
// where these are MiB of 2^20 resident pages: the program's, libraries' and thread stacks' too).
//
// TOVRIN_BENCH_FILTER, when set, names another build of the program to run instead of this one's;
// TOVRIN_BENCH_AGAINST a build to run in turns with it, iteration by iteration, so that two builds
// are compared in one sitting (see runOnCapture).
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
#include <optional>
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

// The program to run: this build's, or the one TOVRIN_BENCH_FILTER names.
std::string programUnderTest() {
    const char* const other = std::getenv("TOVRIN_BENCH_FILTER");
    return other && *other ? other : TOVRIN_FILTER_PATH;
}

// The build TOVRIN_BENCH_AGAINST names, run in turns with the program under test; none when unset.
std::optional<std::string> programAgainst() {
    const char* const against = std::getenv("TOVRIN_BENCH_AGAINST");
    if (!against || !*against) return std::nullopt;
    return against;
}

// Runs the program with these arguments, its output discarded; the child's resource use, or
// false when it did not finish well.
bool runFilter(const std::string& program, const std::vector<std::string>& arguments, rusage& usage) {
    std::vector<char*> argv{const_cast<char*>("tovrin-filter")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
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

// What the runs of one program used: the largest peak, and CPU time and faults summed.
struct Use {
    long peakKiB = 0;
    double cpu = 0;
    double faults = 0;

    void add(const rusage& usage) {
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
        cpu += cpuSeconds(usage);
        faults += static_cast<double>(usage.ru_minflt);
    }
    void report(benchmark::State& state, const std::string& prefix) const {
        const auto runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
        state.counters[prefix + "peak MiB"] = static_cast<double>(peakKiB) / 1024.0;
        state.counters[prefix + "cpu s"] = cpu / runs;
        state.counters[prefix + "page faults"] = faults / runs;
    }
};

// Runs the program once per iteration on the capture, each time with a fresh copy of the state.
// With TOVRIN_BENCH_AGAINST set, each iteration runs that build too, the two taking turns to go
// first, so that a shared machine's busy spells fall on both alike: its figures are reported as
// "against ..." beside the ratios of the program's CPU time and peak to its (the time of an
// iteration is then that of both runs).
void runOnCapture(benchmark::State& state, const fs::path& capture, bool withLists,
                  const std::vector<std::string>& extra) {
    TemporaryFolder folder;
    const fs::path made = folder.path() / "state";
    makeState(made, withLists);
    const std::optional<std::string> against = programAgainst();
    Use used, usedAgainst;
    int run = 0;
    bool againstFirst = false;
    for (auto _ : state) {
        std::vector<std::pair<std::string, Use*>> turns{{programUnderTest(), &used}};
        if (against) turns.insert(againstFirst ? turns.begin() : turns.end(), {*against, &usedAgainst});
        againstFirst = !againstFirst;
        for (const auto& [program, use] : turns) {
            state.PauseTiming();
            const fs::path stateFolder = folder.path() / ("state-" + std::to_string(run++));
            fs::copy(made, stateFolder, fs::copy_options::recursive);
            std::vector<std::string> arguments{"--state", stateFolder.string(), "--log-level", "info"};
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            arguments.push_back(capture.string());
            state.ResumeTiming();
            rusage usage{};
            if (!runFilter(program, arguments, usage)) {
                state.SkipWithError(("tovrin-filter did not finish: " + program).c_str());
                return;
            }
            state.PauseTiming();
            use->add(usage);
            fs::remove_all(stateFolder);
            state.ResumeTiming();
        }
    }
    used.report(state, "");
    state.counters["bench MiB"] = bench::residentMiB();
    if (!against) return;
    usedAgainst.report(state, "against ");
    state.counters["cpu ratio"] = used.cpu / usedAgainst.cpu;
    state.counters["peak ratio"] =
        static_cast<double>(used.peakKiB) / static_cast<double>(usedAgainst.peakKiB);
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
            bench::forEachPacket(flows, localPorts, [&](double time, const std::vector<uint8_t>& frame) {
                writer.write(time, frame);
            });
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
