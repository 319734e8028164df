// What watching an allowed QUIC flow for a new connection costs the whole program: the
// tovrin-filter program replaying one QUIC connection, its client Initial (the published one of
// RFC 9001, naming example.com, allowed) and then 200,000 short-header datagrams, in turn one of
// 1,200 bytes from the server and one of 100 bytes from the client (its acknowledgements), as a
// download does, once to the QUIC port 443, where the flow is read and
// stays watched, and once to port 4433, where the same flow is decided by its address on its first
// datagram and then only counted. The two runs alternate within each iteration, so that both see
// the same load. Reports the CPU time (user and system) of one replay of each, "ratio" (watched
// over unwatched) and "extra ns/datagram" (the difference spread over the short-header datagrams).
// Each replay also reads the capture and starts the program, which both pay alike.
//
// TOVRIN_BENCH_FILTER, when set, names another build of the program to run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "bench/TestDataFiles.h"

namespace {

using namespace tovrin;
namespace fs = std::filesystem;

constexpr int shortHeaderDatagrams = 200'000;
constexpr size_t serverDatagramSize = 1200;
constexpr size_t clientDatagramSize = 100;

// The connection's capture to the given server port: the client's Initial, then short-header
// datagrams in turn from the server and the client, a tenth of a millisecond apart.
fs::path writeCapture(const fs::path& folder, uint16_t serverPort) {
    const fs::path capture = folder / ("quic-" + std::to_string(serverPort) + ".pcap");
    const PacketBuilder builder(LinkLayer::ethernet);
    const PacketBuilder::Endpoint client("10.0.0.2", 50000);
    const PacketBuilder::Endpoint server("192.0.2.10", serverPort);
    CaptureFileWriter writer(capture, LinkLayer::ethernet);
    double time = 1'700'000'000.0;
    writer.write(time, builder.udp(client, server, bench::readHexTestData("rfc9001-client-initial.hex")));
    // A short header (fixed bit set, long-header bit clear), the server's connection ID, and the
    // protected rest, whose bytes the filter never reads.
    auto shortHeader = [](size_t size, uint8_t number) {
        std::vector<uint8_t> datagram(size, 0x5A);
        datagram[0] = 0x41;
        datagram[9] = number;
        return datagram;
    };
    for (int i = 0; i < shortHeaderDatagrams; ++i) {
        time += 0.0001;
        const auto number = static_cast<uint8_t>(i);
        writer.write(time, i % 2 ? builder.udp(client, server, shortHeader(clientDatagramSize, number))
                                 : builder.udp(server, client, shortHeader(serverDatagramSize, number)));
    }
    return capture;
}

// The CPU seconds (user and system) of one replay of the capture into a fresh state folder; a
// negative number when the program did not finish well.
double replayCPU(const fs::path& capture, const fs::path& state) {
    fs::create_directories(state);
    const char* const other = std::getenv("TOVRIN_BENCH_FILTER");
    const std::string program = other && *other ? other : TOVRIN_FILTER_PATH;
    const std::string stateArgument = state.string();
    const std::string captureArgument = capture.string();
    const char* argv[] = {"tovrin-filter", "--state", stateArgument.c_str(), captureArgument.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    fs::remove_all(state);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void watchedQUICFlow(benchmark::State& state) {
    TemporaryFolder folder;
    const fs::path watched = writeCapture(folder.path(), 443);
    const fs::path unwatched = writeCapture(folder.path(), 4433);
    double watchedCPU = 0;
    double unwatchedCPU = 0;
    for (auto _ : state) {
        const double one = replayCPU(watched, folder.path() / "state-watched");
        const double other = replayCPU(unwatched, folder.path() / "state-unwatched");
        if (one < 0 || other < 0) {
            state.SkipWithError("tovrin-filter did not finish");
            return;
        }
        watchedCPU += one;
        unwatchedCPU += other;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["watched cpu s"] = watchedCPU / iterations;
    state.counters["unwatched cpu s"] = unwatchedCPU / iterations;
    state.counters["ratio"] = watchedCPU / unwatchedCPU;
    state.counters["extra ns/datagram"] = (watchedCPU - unwatchedCPU) / iterations / shortHeaderDatagrams * 1e9;
}
BENCHMARK(watchedQUICFlow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
