// tovrin-filter: the filter process. It builds the runtime, starts its background work and then
// runs the provider host. On Linux the host is the capture replay: the settings the operating
// system would hold (which traffic, the state folder, the apps of flows, private-data logging,
// verbosity) come from the command line. SIGTERM and SIGINT stop the provider, which writes the
// traffic history one last time, and the process exits 0.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinFilter/FilterXPCListener.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/AuditToken.h"
#include "TovrinPlatform/CaptureReplayHost.h"
#include "TovrinPlatform/ControlSocketListener.h"
#include "TovrinPlatform/DebianPackageIndex.h"
#include "TovrinPlatform/LinuxAccountServices.h"
#include "TovrinPlatform/LinuxCodeSigning.h"
#include "TovrinPlatform/LinuxProcessInfo.h"
#include "TovrinPlatform/LinuxScheduler.h"
#include "TovrinPlatform/LinuxSerialQueue.h"
#include "TovrinPlatform/ReplayError.h"
#include "TovrinPlatform/TrustStore.h"

using namespace tovrin;

namespace {

constexpr int finished = 0;
constexpr int failed = 1;
constexpr int badCommand = 2;

void printUsage(std::ostream& out) {
    out << "usage: tovrin-filter [OPTIONS] CAPTURE\n"
           "Runs the filter over the traffic of CAPTURE (a pcap or pcapng file, - for standard input).\n"
           "  --state DIR          the filter's state folder (default: $STATE_DIRECTORY, else "
           "/var/lib/tovrin)\n"
           "  --app PORT=PID       flows from local port PORT belong to the process PID\n"
           "  --resolver PID       the system resolver's process, sender of lookups to port 53\n"
           "  --bundle FILE        the bundle settings (default: the installed Info.json)\n"
           "  --trust-store DIR    the signature records (default: /etc/tovrin/signatures.d)\n"
           "  --control-folder DIR where the control socket is made (default: /run/tovrin)\n"
           "  --log-level LEVELS   log levels, e.g. info or info,flow=debug\n"
           "  --log-private        show private values (names, addresses) in clear\n"
           "  --help               this text\n";
}

std::optional<uint32_t> number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

CaptureReplayOptions::Token tokenOf(uint32_t pid) {
    const AuditToken::Bytes bytes = AuditToken::make(0, pid, 0);
    return CaptureReplayOptions::Token(bytes.begin(), bytes.end());
}

struct CommandLine {
    std::string capture;
    CaptureReplayOptions options;
    std::string trustStore = TrustStore::defaultFolder;
    std::filesystem::path controlFolder = ControlSocketListener::defaultFolder();
};

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Settings of the log and the state folder reach the process's parts through the environment
// they already read it from, so they are set before anything reads them.
std::optional<CommandLine> readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help") {
            printUsage(std::cout);
            std::exit(finished);
        } else if (argument == "--log-private") {
            ::setenv("TOVRIN_LOG_PRIVATE", "1", 1);
        } else if (argument == "--log-level" && hasValue) {
            ::setenv("TOVRIN_LOG_LEVEL", argv[++i], 1);
        } else if (argument == "--state" && hasValue) {
            if (!isAbsolute(argv[++i])) {
                std::cerr << "tovrin-filter: the state folder must be an absolute path\n";
                return std::nullopt;
            }
            ::setenv("STATE_DIRECTORY", argv[i], 1);
        } else if (argument == "--bundle" && hasValue) {
            ::setenv("TOVRIN_INFO_JSON", argv[++i], 1);
        } else if (argument == "--trust-store" && hasValue) {
            line.trustStore = argv[++i];
        } else if (argument == "--control-folder" && hasValue) {
            if (!isAbsolute(argv[++i])) {
                std::cerr << "tovrin-filter: the control folder must be an absolute path\n";
                return std::nullopt;
            }
            line.controlFolder = argv[i];
        } else if (argument == "--resolver" && hasValue) {
            const std::optional<uint32_t> pid = number(argv[++i]);
            if (!pid) return std::nullopt;
            line.options.resolverToken = tokenOf(*pid);
        } else if (argument == "--app" && hasValue) {
            const std::string_view mapping = argv[++i];
            const size_t equals = mapping.find('=');
            const std::optional<uint32_t> port =
                equals == std::string_view::npos ? std::nullopt : number(mapping.substr(0, equals));
            const std::optional<uint32_t> pid =
                equals == std::string_view::npos ? std::nullopt : number(mapping.substr(equals + 1));
            if (!port || *port > 65535 || !pid) return std::nullopt;
            line.options.appTokensByLocalPort[static_cast<uint16_t>(*port)] = tokenOf(*pid);
        } else if (line.capture.empty() && (argument == "-" || !argument.starts_with("-"))) {
            line.capture = argument;
        } else {
            return std::nullopt;
        }
    }
    if (line.capture.empty()) return std::nullopt;
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits the mask and the signals
    // wait for the thread below instead of ending the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::optional<CommandLine> line = readCommandLine(argc, argv);
    if (!line) {
        printUsage(std::cerr);
        return badCommand;
    }

    FilterRuntime& runtime = FilterRuntime::shared();
    runtime.start();
    // The live system starts the provider well after the lists loaded; a replay begins at once,
    // so it waits for the load the start queued, and the first flows meet the lists.
    std::promise<void> listsLoaded;
    runtime.listQueue().async([&listsLoaded] { listsLoaded.set_value(); });
    listsLoaded.get_future().wait();

    // The provider's and the control interface's platform lives as long as the process: queued
    // work may run until exit. The control listener is declared after everything it uses, so that it
    // stops before any of it goes.
    static LinuxSerialQueue identityQueue("Tovrin.filter.identity",
                                          LinuxSerialQueue::Priority::userInitiated);
    static LinuxScheduler scheduler;
    static DebianPackageIndex packages(DebianPackageIndex::defaultDatabase, runtime.log().lifecycleLogger);
    static LinuxCodeSigning signing(line->trustStore, packages, runtime.log().lifecycleLogger);
    static LinuxProcessInfo processes;
    static LinuxAccountServices accounts(runtime.bundle());
    // Peer checks and time-outs apart from the requests' tasks, which may wait for the history.
    static LinuxScheduler controlChecks(2);
    static LinuxScheduler controlTasks(2);
    static std::unique_ptr<FilterXPCListener> control =
        FilterXPCListener::make(runtime.bundle(), {runtime, controlTasks, controlChecks, controlChecks,
                                                   signing, processes, accounts, line->controlFolder});
    if (!control) {
        runtime.log().lifecycleLogger.error("XPC service not started: bundle has no service name or team ID");
    } else {
        // A socket that cannot be opened is logged by the listener; the filter runs on without it.
        control->resume();
    }
    static ProcessIdentityLookup identityLookup(signing, processes);
    static CaptureReplayHost host(line->options);
    static FilterDataProvider provider(runtime,
                                       {host, identityQueue, scheduler, identityLookup, &host.summary()});

    // The stop signal's thread uses the host, so it ends before main returns and the host goes:
    // once the replay has ended, main wakes it with a stop signal of its own and joins it. A signal
    // from outside that arrives meanwhile has its stop finished first.
    std::atomic<bool> replayEnded = false;
    std::thread stopper([stopSignals, &runtime, &replayEnded] {
        int signal = 0;
        if (sigwait(&stopSignals, &signal) != 0 || replayEnded.load()) return;
        runtime.log().lifecycleLogger.log("stopping on signal %{public}ld", static_cast<int64_t>(signal));
        host.requestStop();
    });
    const auto endStopper = [&] {
        replayEnded.store(true);
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    };

    try {
        host.replay(line->capture, provider);
    } catch (const ReplayError& error) {
        endStopper();
        std::cerr << "tovrin-filter: " << error.what() << "\n";
        return failed;
    }
    endStopper();
    host.summary().write(std::cout);
    std::cout.flush();
    return finished;
}
