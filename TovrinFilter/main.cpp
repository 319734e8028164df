// tovrin-filter: the filter process. It builds the runtime, starts its background work and then
// runs the provider host: the live host, which filters the connections of this network namespace
// (or of a named one), or the capture replay. The settings the operating system would hold (the
// state folder, the resolver, private-data logging, verbosity; for a replay which traffic and the
// apps of its flows, the vendor configuration an administrator installed) come from the command
// line. A command line, capture or state folder that cannot be used stops the start with a message
// before anything is written. SIGTERM, SIGINT and SIGHUP stop the provider, which writes the
// traffic history one last time, and the process exits 0. No signal a peer can cause ends it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinFilter/AllocatorSettings.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinFilter/FilterInstanceLocks.h"
#include "TovrinFilter/FilterOptionChecks.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinFilter/FilterXPCListener.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinFilter/ProcessSignals.h"
#include "TovrinFilter/StopOnSignal.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/identity/DebianPackageIndex.h"
#include "TovrinPlatform/identity/LinuxAccountServices.h"
#include "TovrinPlatform/identity/LinuxCodeSigning.h"
#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/identity/SystemResolver.h"
#include "TovrinPlatform/identity/TrustStore.h"
#include "TovrinPlatform/live/ConnectingProcessRecords.h"
#include "TovrinPlatform/live/LinuxConnectionOrigin.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/live/TapDatagramSource.h"
#include "TovrinPlatform/log/LogSettings.h"
#include "TovrinPlatform/provider/VendorConfigurationReader.h"
#include "TovrinPlatform/replay/CaptureFile.h"
#include "TovrinPlatform/replay/CaptureReplayHost.h"
#include "TovrinPlatform/replay/ReplayError.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"

using namespace tovrin;

namespace {

constexpr int finished = 0;
constexpr int failed = 1;
constexpr int badCommand = 2;

void printUsage(std::ostream& out) {
    out << "usage: tovrin-filter [OPTIONS] --live | --live-netns NAME | CAPTURE\n"
           "Runs the filter over the live traffic of this network namespace (--live), of the one named\n"
           "NAME in /run/netns (--live-netns), or over the traffic of CAPTURE (a pcap or pcapng file,\n"
           "- for standard input).\n"
           "  --state DIR          the filter's state folder, an absolute path (default:\n"
           "                       $STATE_DIRECTORY, else /var/lib/tovrin)\n"
           "  --app PORT=PID       replay: flows from local port PORT belong to the running process PID\n"
           "  --resolver PID       the system resolver's process, sender of lookups to port 53\n"
           "                       (live default: the running systemd-resolved)\n"
           "  --configuration FILE the vendor configuration, a JSON object (default: none)\n"
           "  --bundle FILE        the bundle settings (default: the installed Info.json)\n"
           "  --trust-store DIR    the signature records (default: " << TrustStore::defaultFolder << ")\n"
           "  --control-folder DIR where the control socket is made (default: /run/tovrin)\n"
           "  --log-level LEVELS   log levels, e.g. info or info,flow=debug (levels default, info,\n"
           "                       debug; categories lifecycle, flow)\n"
           "  --log-private        show private values (names, addresses) in clear\n"
           "  --help               this text\n"
           "  --version            the program's version\n";
}

// A command line that cannot be used: what is wrong with it, naming the argument.
struct CommandLineError {
    std::string message;
};

uint32_t number(std::string_view text, std::string_view what) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw CommandLineError{std::string(what) + " is not a number: \"" + std::string(text) + "\""};
    return value;
}

// The audit token of a running process, read once, as the live host reads it for a flow: its
// effective user and its start time, which the code-signing check compares with the process it
// finds under the id.
CaptureReplayOptions::Token tokenOf(uint32_t pid, const std::string& option) {
    const std::optional<AuditToken::Bytes> token = LinuxProcessInfo().auditToken(pid);
    if (!token) throw CommandLineError{option + ": no running process " + std::to_string(pid)};
    return CaptureReplayOptions::Token(token->begin(), token->end());
}

struct CommandLine {
    std::string capture;
    bool live = false;
    std::optional<std::string> networkNamespace;
    std::optional<uint32_t> resolver;
    CaptureReplayOptions options;
    std::string trustStore = TrustStore::defaultFolder;
    bool trustStoreGiven = false;
    std::optional<std::string> bundle;
    std::filesystem::path controlFolder = ControlSocketListener::defaultFolder();
    bool controlFolderGiven = false;
};

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A namespace name names a file in /run/netns: it never reaches another folder.
bool isNamespaceName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The vendor configuration in the file at `path`; a file that does not read is an error, never a
// filter without its policy.
FilterConfiguration readConfiguration(const std::string& path) {
    std::string text;
    if (const std::error_code error = LinuxFileSystem().readFile(path, text))
        throw CommandLineError{"cannot read the configuration " + path + ": " + error.message()};
    FilterConfiguration configuration;
    try {
        configuration.vendorConfiguration = VendorConfigurationReader::read(text);
    } catch (const DecodingError& error) {
        throw CommandLineError{path + " is " + error.what()};
    }
    return configuration;
}

// Settings of the log and the state folder reach the process's parts through the environment
// they already read it from, so they are set before anything reads them. Throws
// CommandLineError; --help and --version end the process here.
CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw CommandLineError{argument + " needs a value"};
            return argv[++i];
        };
        if (argument == "--help") {
            printUsage(std::cout);
            std::exit(finished);
        } else if (argument == "--version") {
            std::cout << "tovrin-filter " << TOVRIN_VERSION << "\n";
            std::exit(finished);
        } else if (argument == "--log-private") {
            ::setenv("TOVRIN_LOG_PRIVATE", "1", 1);
        } else if (argument == "--log-level") {
            const std::string levels = value();
            if (const std::optional<std::string> bad = LogSettings::invalidItem(levels, LogHandles::categories))
                throw CommandLineError{"--log-level: " + *bad};
            ::setenv("TOVRIN_LOG_LEVEL", levels.c_str(), 1);
        } else if (argument == "--state") {
            const std::string folder = value();
            if (!isAbsolute(folder))
                throw CommandLineError{"--state: the state folder must be an absolute path, not \"" + folder + "\""};
            ::setenv("STATE_DIRECTORY", folder.c_str(), 1);
        } else if (argument == "--bundle") {
            line.bundle = value();
            ::setenv("TOVRIN_INFO_JSON", line.bundle->c_str(), 1);
        } else if (argument == "--configuration") {
            line.options.configuration = readConfiguration(value());
        } else if (argument == "--trust-store") {
            line.trustStore = value();
            line.trustStoreGiven = true;
        } else if (argument == "--control-folder") {
            const std::string folder = value();
            if (!isAbsolute(folder))
                throw CommandLineError{"--control-folder: the control folder must be an absolute path, not \"" +
                                       folder + "\""};
            line.controlFolder = folder;
            line.controlFolderGiven = true;
        } else if (argument == "--live") {
            line.live = true;
        } else if (argument == "--live-netns") {
            const std::string name = value();
            if (!isNamespaceName(name))
                throw CommandLineError{"--live-netns: \"" + name + "\" is no network namespace name (one without a slash)"};
            line.live = true;
            line.networkNamespace = name;
        } else if (argument == "--resolver") {
            const uint32_t pid = number(value(), "--resolver");
            line.resolver = pid;
            line.options.resolverToken = tokenOf(pid, "--resolver");
        } else if (argument == "--app") {
            const std::string mapping = value();
            const size_t equals = mapping.find('=');
            if (equals == std::string::npos) throw CommandLineError{"--app: \"" + mapping + "\" is not PORT=PID"};
            const uint32_t port = number(std::string_view(mapping).substr(0, equals), "--app's port");
            if (port > 65535) throw CommandLineError{"--app: port " + std::to_string(port) + " is above 65535"};
            const uint32_t pid = number(std::string_view(mapping).substr(equals + 1), "--app's process id");
            // One app per port: a second would silently take the flows the first was named for.
            if (line.options.appTokensByLocalPort.contains(static_cast<uint16_t>(port)))
                throw CommandLineError{"--app: port " + std::to_string(port) + " is given twice"};
            line.options.appTokensByLocalPort[static_cast<uint16_t>(port)] = tokenOf(pid, "--app");
        } else if (argument != "-" && argument.starts_with("-")) {
            throw CommandLineError{"unknown option " + argument};
        } else if (!line.capture.empty()) {
            throw CommandLineError{"one capture is replayed at a time, not also \"" + argument + "\""};
        } else {
            line.capture = argument;
        }
    }
    if (line.live && !line.capture.empty())
        throw CommandLineError{"filter live traffic or replay a capture, not both"};
    if (line.live && !line.options.appTokensByLocalPort.empty())
        throw CommandLineError{"--app names the apps of a replay; live, each flow's app is the process that opened it"};
    if (!line.live && line.capture.empty())
        throw CommandLineError{"nothing to filter: give --live, --live-netns NAME or a capture"};
    return line;
}

// The state folder, created when missing, must be a folder this process can read and change:
// a filter that cannot read its rules and lists would run with fewer rules than the user set.
bool checkStateFolder() {
    const std::filesystem::path folder = ApplicationSupport::defaultRoot();
    LinuxFileSystem files;
    if (const std::error_code error = files.createFolder(folder)) {
        std::cerr << "tovrin-filter: cannot use the state folder " << folder.string() << ": "
                  << (error == std::errc::file_exists || error == std::errc::not_a_directory
                          ? std::string("it is not a folder")
                          : error.message())
                  << "\n";
        return false;
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        std::cerr << "tovrin-filter: cannot use the state folder " << folder.string() << ": "
                  << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

// Moves the process into the named network namespace. Only the calling thread moves, so this runs
// before any other thread starts: they all inherit it.
bool enterNetworkNamespace(const std::string& name) {
    const FileDescriptor space(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!space || ::setns(space.get(), CLONE_NEWNET) != 0) {
        std::cerr << "tovrin-filter: cannot enter the network namespace " << name << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

// Each relayed connection holds six descriptors (two sockets, two pipes).
void allowManyDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The system resolver's token: of the process given, else of the running systemd-resolved.
std::optional<LiveRedirectOptions::Token> resolverToken(const CommandLine& line, const ProcessInfo& processes) {
    const std::optional<uint32_t> pid =
        line.resolver ? line.resolver : SystemResolver::findProcess(SystemResolver::account());
    const std::optional<AuditToken::Bytes> token = pid ? processes.auditToken(*pid) : std::nullopt;
    if (!token) return std::nullopt;
    return LiveRedirectOptions::Token(token->begin(), token->end());
}

// The identity lookups of the provider; they live as long as the process, since queued work may
// run until exit.
struct IdentityPlatform {
    SerialQueue& queue;
    Scheduler& scheduler;
    const ProcessInfo& processes;
    const ProcessIdentityLookup& lookup;
};

// The hosts and the provider are made once and never destroyed, as the runtime is: a flow's
// identity time-out or a lookup may still run on their threads while the process exits.
int replay(const CommandLine& line, CaptureFile& capture, FilterRuntime& runtime, IdentityPlatform identity,
           StopOnSignal& stopper) {
    static CaptureReplayHost* const host = new CaptureReplayHost(line.options);
    static FilterDataProvider* const provider = new FilterDataProvider(
        runtime, {*host, identity.queue, identity.scheduler, identity.lookup, &host->summary()});
    // A stop that came already ends the replay before its first packet.
    stopper.onStop([&runtime] {
        runtime.stopListLoading();
        host->requestStop();
    });
    try {
        host->replay(capture, *provider);
    } catch (const ReplayError& error) {
        std::cerr << "tovrin-filter: " << error.what() << "\n";
        return failed;
    }
    host->summary().write(std::cout);
    std::cout.flush();
    return finished;
}

int filterLive(const CommandLine& line, FilterRuntime& runtime, IdentityPlatform identity, StopOnSignal& stopper) {
    const Logger& logger = runtime.log().lifecycleLogger;
    LiveRedirectOptions options;
    options.configuration = line.options.configuration;
    options.bypassMark = NftablesTrafficRedirect::defaultBypassMark;
    options.resolverToken = resolverToken(line, identity.processes);
    if (!options.resolverToken) logger.error("no system resolver found: DNS answers are not read");
    static auto* const redirect =
        new NftablesTrafficRedirect(NftablesTrafficRedirect::defaultTable, options.bypassMark, logger);
    static auto* const records = new ConnectingProcessRecords();
    if (!records->active()) {
        logger.error("the processes that connect are not recorded (%{public}s): the owner of each new connection "
                     "is searched for among the processes, which takes longer the more sockets they hold",
                     records->failure().c_str());
    }
    static auto* const origin = new LinuxConnectionOrigin(identity.processes, records);
    static auto* const datagrams = new TapDatagramSource(logger);
    static LiveRedirectHost* const host = new LiveRedirectHost(options, {*redirect, *origin, *datagrams}, logger);
    static FilterDataProvider* const provider =
        new FilterDataProvider(runtime, {*host, identity.queue, identity.scheduler, identity.lookup});
    stopper.onStop([&runtime] {
        runtime.stopListLoading();
        host->requestStop();
    });
    // A stop during the start: no table is installed, no connection is taken.
    if (stopper.stopped()) return finished;
    if (const std::optional<ProviderError> error = host->run(*provider)) {
        std::cerr << "tovrin-filter: " << error->description << "\n";
        if (NftablesRedirect::exists(NftablesTrafficRedirect::defaultTable)) {
            std::cerr << "tovrin-filter: the nftables table " << NftablesTrafficRedirect::defaultTable
                      << " of an earlier run stays and refuses new connections until a filter starts\n";
        }
        return failed;
    }
    return finished;
}

}  // namespace

int main(int argc, char** argv) {
    ProcessSignals::ignorePeerSignals();
    AllocatorSettings::apply();
    std::optional<CommandLine> line;
    try {
        line = readCommandLine(argc, argv);
    } catch (const CommandLineError& error) {
        std::cerr << "tovrin-filter: " << error.message << "\n"
                  << "usage: tovrin-filter [OPTIONS] --live | --live-netns NAME | CAPTURE (--help lists the options)\n";
        return badCommand;
    }
    // The files the user named are checked before anything is made in the state folder.
    LinuxFileSystem files;
    const BundleSettings bundle = BundleSettings::load(files, BundleSettings::installedPath());
    const std::optional<std::string> serviceName = bundle.string("NetworkExtension", "NEMachServiceName");
    for (const std::optional<std::string>& problem :
         {line->trustStoreGiven ? FilterOptionChecks::trustStore(line->trustStore) : std::nullopt,
          line->bundle ? FilterOptionChecks::bundle(*line->bundle) : std::nullopt,
          line->controlFolderGiven ? FilterOptionChecks::controlFolder(line->controlFolder, serviceName)
                                   : std::nullopt}) {
        if (problem) {
            std::cerr << "tovrin-filter: " << *problem << "\n";
            return badCommand;
        }
    }
    // So is the capture. Until the stop signals are blocked below a signal ends the process at
    // once, which loses nothing: nothing started.
    std::optional<CaptureFile> capture;
    if (!line->live) {
        try {
            capture.emplace(line->capture);
        } catch (const ReplayError& error) {
            std::cerr << "tovrin-filter: " << error.what() << "\n";
            return failed;
        }
    }

    // Before any thread starts, so that every thread inherits the mask. From here on a stop is
    // seen at once, during the start too: the list loading stops before its next file, and the
    // host does not start.
    const sigset_t stopSignals = ProcessSignals::blockStopSignals();
    const Logger& logger = LogHandles::shared().lifecycleLogger;
    StopOnSignal stopper(stopSignals, logger);

    // The provider's and the control interface's platform is made once and never destroyed:
    // queued work and timers may use it until the process ends.
    // The package index is built once the lists are in (below): beside the lists' trie build its
    // tables would raise the start's peak and slow it. Until then a lookup, the --resolver check's
    // among them, reads dpkg's database for its file alone.
    static auto* const packages = new DebianPackageIndex(DebianPackageIndex::defaultDatabase, logger,
                                                         DebianPackageIndex::FirstBuild::whenStarted);
    static auto* const signing = new LinuxCodeSigning(line->trustStore, *packages, logger);
    static auto* const processes = new LinuxProcessInfo();
    static auto* const identityLookup = new ProcessIdentityLookup(*signing, *processes);
    if (line->resolver) {
        if (const auto problem = FilterOptionChecks::resolver(*line->resolver, *line->options.resolverToken,
                                                              line->trustStore, *identityLookup, *processes)) {
            std::cerr << "tovrin-filter: " << *problem << "\n";
            return badCommand;
        }
    }
    if (!checkStateFolder()) return failed;

    if (line->networkNamespace && !enterNetworkNamespace(*line->networkNamespace)) return failed;
    // What this filter will hold, it holds alone: a second filter beside a running one stops here.
    FilterInstanceLocks locks;
    const std::optional<std::filesystem::path> socket =
        serviceName ? ControlSocketListener::socketPath(*serviceName, line->controlFolder) : std::nullopt;
    std::optional<std::string> refusal = locks.lockStateFolder(ApplicationSupport::defaultRoot());
    if (!refusal && line->live) refusal = locks.lockNetworkNamespace(line->networkNamespace);
    if (!refusal && socket) refusal = locks.lockControlSocket(*socket);
    if (refusal) {
        std::cerr << "tovrin-filter: " << *refusal << "\n";
        return badCommand;
    }
    for (const std::string& warning : locks.warnings()) logger.error("%{public}s", warning);
    if (line->live) {
        allowManyDescriptors();
        // A table a killed run left behind sends new connections to a listener that is gone, which
        // refuses them. It stays until the new listener is ready and the new table replaces it in
        // one step: removing it first would let every connection of the start through unfiltered.
        if (NftablesRedirect::exists(NftablesTrafficRedirect::defaultTable)) {
            LogHandles::shared().lifecycleLogger.log(
                "nftables table %{public}s of an earlier run refuses new connections until the filter is ready",
                NftablesTrafficRedirect::defaultTable);
        }
    }

    FilterRuntime& runtime = FilterRuntime::shared();
    stopper.onStop([&runtime] { runtime.stopListLoading(); });
    runtime.start();
    // The provider starts once the lists loaded, so that the first flows meet them.
    std::promise<void> listsLoaded;
    runtime.listQueue().async([&listsLoaded] { listsLoaded.set_value(); });
    listsLoaded.get_future().wait();
    packages->startBuilding();

    static auto* const identityQueue =
        new LinuxSerialQueue("Tovrin.filter.identity", LinuxSerialQueue::Priority::userInitiated);
    static auto* const scheduler = new LinuxScheduler();
    static auto* const accounts = new LinuxAccountServices(runtime.bundle());
    // Peer checks and time-outs apart from the requests' tasks, which may wait for the history.
    static auto* const controlChecks = new LinuxScheduler(2);
    static auto* const controlTasks = new LinuxScheduler(2);

    // The control listener alone is stopped before the process ends: that closes its clients,
    // waits for the requests under way and removes its socket, while all it uses lives on.
    std::string noControl;
    std::unique_ptr<FilterXPCListener> control =
        FilterXPCListener::make(runtime.bundle(), {runtime, *controlTasks, *controlChecks, *controlChecks,
                                                   *signing, *processes, *accounts, line->controlFolder},
                                &noControl);
    if (!control) {
        logger.error("XPC service not started: %{public}s", noControl);
    } else {
        // A socket that cannot be opened is logged by the listener; the filter runs on without it.
        control->resume();
    }
    const IdentityPlatform identity{*identityQueue, *scheduler, *processes, *identityLookup};
    const int status = line->live ? filterLive(*line, runtime, identity, stopper)
                                  : replay(*line, *capture, runtime, identity, stopper);
    control.reset();
    // A lookup still under way (a slow first one outlives its flow's time-out) finishes before the
    // exit destroys the program's constants it reads; a flow's time-out that is still due then
    // finds its flow resumed and does nothing.
    std::promise<void> lookupsDone;
    identityQueue->async([&lookupsDone] { lookupsDone.set_value(); });
    lookupsDone.get_future().wait();
    return status;
}
