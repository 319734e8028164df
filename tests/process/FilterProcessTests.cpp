// The built filter process replaying the repository's sample: its verdict lines, its summary and
// the traffic history it leaves in the state folder, after a whole replay and after a stop signal.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/CaptureFileWriter.h"
#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/process/FilterProcess.h"
#include "tests/support/CapturedBytes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Commands.h"
#include "tests/support/FirstBytesEvasions.h"
#include "tests/support/SignatureFixtures.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;

const fs::path samples = fs::path(TOVRIN_TEST_DATA_DIR).parent_path().parent_path() / "samples";

// host, flows, blocked, block cause (1 a rule, 2 a list)
using Row = std::tuple<std::string, int, int, int>;

// What the sample's rules (block www.example.net) and list (www.example.org, large.example.com)
// decide for the sample capture's eight flows.
const std::set<Row> expectedRows = {
    {"www.example.org", 1, 1, 2}, {"large.example.com", 1, 1, 2}, {"www.example.net", 1, 1, 1},
    {"example.com", 2, 0, 0},     {"127.0.0.2", 2, 0, 0},         {"0:0:0:0:0:0:0:1", 1, 0, 0},
};

const std::vector<std::string> expectedVerdicts = {
    "BLOCK app=? domain=www.example.org via=tls addr=127.0.0.1 port=8443",
    "allow app=? domain=example.com via=tls addr=0:0:0:0:0:0:0:1 port=8443",
    "BLOCK app=? domain=large.example.com via=tls addr=127.0.0.1 port=8443",
    "BLOCK app=? domain=www.example.net via=http addr=127.0.0.1 port=8080",
    "allow app=? domain=example.com via=quic addr=127.0.0.1 port=443",
};

// Running programs the filter knows by their trust-store records, as the live filter knows them:
// an app, run as nobody, and the system resolver, whose answers name the flows to the addresses
// they gave.
struct KnownProcesses {
    fs::path trust, fetcher, resolver;
    std::unique_ptr<ChildProcess> resolverProcess, app;

    // The filter's options that name them; the app opens its flows from `appPorts`.
    std::vector<std::string> options(const fs::path& configuration, const std::vector<int>& appPorts) const {
        std::vector<std::string> line = {"--trust-store", trust.string(), "--configuration", configuration.string(),
                                         "--resolver", std::to_string(resolverProcess->pid())};
        for (int port : appPorts) line.insert(line.end(), {"--app", std::to_string(port) + "=" + std::to_string(app->pid())});
        return line;
    }
};

KnownProcesses startKnownProcesses(const fs::path& scratch) {
    KnownProcesses known{scratch / "trust", scratch / "fetcher", scratch / "resolver", nullptr, nullptr};
    fs::create_directory(known.trust);
    fs::permissions(known.trust, fs::perms(0755));
    for (const fs::path& program : {known.fetcher, known.resolver}) fs::copy_file("/usr/bin/sleep", program);
    writeRecord(known.trust, "fetcher",
                {{"path", known.fetcher.string()},
                 {"identifier", "com.example.fetcher"},
                 {"teamIdentifier", "EXAMPLE01"},
                 {"sha256", checksum("sha256sum", known.fetcher)},
                 {"info", {{"CFBundleShortVersionString", "2.5"}}}});
    writeRecord(known.trust, "resolver",
                {{"path", known.resolver.string()},
                 {"identifier", "com.apple.mDNSResponder"},
                 {"platformBinary", true},
                 {"sha256", checksum("sha256sum", known.resolver)}});
    known.resolverProcess = std::make_unique<ChildProcess>(known.resolver.string(), std::vector<std::string>{"60"});
    // The app runs as nobody, whose flows are nobody's.
    known.app = std::make_unique<ChildProcess>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid", "65534", "--regid", "65534", "--clear-groups", known.fetcher.string(), "60"});
    // Both run their programs before the filter looks at them (a loaded machine may still be
    // between fork and exec).
    for (const auto& [pid, program] :
         {std::pair{known.app->pid(), known.fetcher}, std::pair{known.resolverProcess->pid(), known.resolver}}) {
        std::error_code unreadable;
        for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable) != program; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return known;
}

// A TCP connection whose opener sends nothing, so that only an earlier answer can name it.
void writeSilentConnection(CaptureFileWriter& writer, const TCPConversation& connection, double start) {
    writer.write(start, connection.syn());
    writer.write(start + 0.01, connection.synAck());
    writer.write(start + 0.02, connection.ack());
    writer.write(start + 0.1, connection.clientFin(0));
    writer.write(start + 0.11, connection.serverFin(0));
}

class FilterProcessTests : public ::testing::Test {
  protected:
    void SetUp() override {
        state = fs::temp_directory_path() / ("tovrin-process-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(state);
        fs::copy(samples / "state", state, fs::copy_options::recursive);
    }
    void TearDown() override {
        fs::remove_all(state);
        fs::remove_all(scratchFolder());
    }

    // A folder beside the state folder that every user can reach.
    fs::path scratchFolder() const { return state.string() + "-scratch"; }
    fs::path reachableScratch() const {
        fs::create_directory(scratchFolder());
        fs::permissions(scratchFolder(), fs::perms(0755));
        return scratchFolder();
    }

    std::vector<std::string> arguments(std::string capture) const {
        return {"--state", state.string(), "--log-level", "info", "--log-private", std::move(capture)};
    }

    // Rows of a query of the history, their columns joined by "|", by the sqlite3 tool.
    std::vector<std::string> query(const std::string& sql) const {
        const CommandResult result =
            runCommand("sqlite3 " + shellQuoted((state / "traffic.sqlite").string()) + " " + shellQuoted(sql));
        std::vector<std::string> rows;
        std::istringstream lines(result.output);
        for (std::string row; std::getline(lines, row);) rows.push_back(row);
        return rows;
    }

    // The sample capture's bytes, to write to a filter that reads standard input.
    static std::string sampleCapture() {
        std::ifstream file(samples / "sample.pcapng", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    static std::vector<uint8_t> dataFile(const std::string& name) {
        std::ifstream file(fs::path(TOVRIN_TEST_DATA_DIR) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    std::set<Row> historyRows() const {
        std::set<Row> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((state / "traffic.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT host, flows, blocked, block_cause FROM traffic", -1,
                                   &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    rows.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                 sqlite3_column_int(statement, 1), sqlite3_column_int(statement, 2),
                                 sqlite3_column_int(statement, 3));
                }
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }

    // The filter's exit status, log and summary.
    struct Replayed {
        int status = -1;
        std::string log, output;
    };

    // Replays a lookup of the app's resolver (tests/data/dns/query-NAME.bin answered by NAME.bin),
    // then one connection from the app to port 443 of each address, whose opener sends nothing, so
    // that only the answer can name it; the organization blocks `blocked`.
    Replayed replayLookup(const KnownProcesses& known, const std::string& answer,
                          const std::vector<std::string>& addresses, const std::string& blocked) const {
        PacketBuilder packets(LinkLayer::ethernet);
        const PacketBuilder::Endpoint lookup{"10.0.0.2", 40000}, dns{"10.0.0.1", 53};
        const fs::path capture = scratchFolder() / "lookup.pcap";
        std::vector<int> ports;
        {
            CaptureFileWriter writer(capture, LinkLayer::ethernet);
            writer.write(0.0, packets.udp(lookup, dns, dataFile("dns/query-" + answer + ".bin")));
            writer.write(0.01, packets.udp(dns, lookup, dataFile("dns/" + answer + ".bin")));
            for (const std::string& address : addresses) {
                ports.push_back(50000 + static_cast<int>(ports.size()));
                const TCPConversation connection(packets, {"10.0.0.2", static_cast<uint16_t>(ports.back())}, {address, 443});
                writeSilentConnection(writer, connection, 0.1 + 0.2 * static_cast<double>(ports.size() - 1));
            }
        }
        const fs::path configuration = scratchFolder() / "configuration.json";
        std::ofstream(configuration) << nlohmann::json{{"BlockedDomains", {blocked}}}.dump();

        std::vector<std::string> line = arguments(capture.string());
        const std::vector<std::string> options = known.options(configuration, ports);
        line.insert(line.begin(), options.begin(), options.end());
        FilterProcess filter(TOVRIN_FILTER_PATH, line);
        Replayed replayed;
        replayed.status = filter.wait();
        replayed.log = filter.errors();
        replayed.output = filter.output;
        return replayed;
    }

    fs::path state;
};

TEST_F(FilterProcessTests, replaysTheSampleIntoTheHistory) {
    FilterProcess filter(TOVRIN_FILTER_PATH, arguments((samples / "sample.pcapng").string()));
    ASSERT_TRUE(filter.started());
    ASSERT_EQ(filter.wait(), 0) << filter.errors();

    for (const std::string& line : expectedVerdicts)
        EXPECT_NE(filter.errors().find(line), std::string::npos) << line;
    EXPECT_NE(filter.errors().find("error: XPC service not started: the bundle settings name no control service "
                                   "(NetworkExtension, NEMachServiceName)\n"),
              std::string::npos)
        << filter.errors();
    EXPECT_NE(filter.output.find("flows: 8 (TCP 4, UDP 4): 5 passed, 3 dropped"), std::string::npos)
        << filter.output;
    for (const char* line :
         {"  BLOCK blocklist: 2\n", "  BLOCK domainRule: 1\n", "  allow defaultAllow: 5\n",
          "  tls: 3 (example.com, large.example.com, www.example.org)\n", "  http: 1 (www.example.net)\n",
          "  quic: 1 (example.com)\n", "  custom-sample: 2\n"}) {
        EXPECT_NE(filter.output.find(line), std::string::npos) << line << filter.output;
    }
    EXPECT_EQ(historyRows(), expectedRows);
}

// Standard input keeps the replay open after the capture's packets: the flows are decided but the
// replay has not ended when the signal comes, and its writer never closes the pipe. The stop ends
// the wait for more of the capture at once, and keeps every byte: the flows still open (the QUIC
// flow, the lookups) give their final reports, so the history holds what a replay to the capture's
// end writes. A hang-up stops it as SIGTERM does, also when the terminal it wrote to went away
// before (`tcpdump -w - | tovrin-filter -` in an ssh session that ends): its writes then fail, and
// it goes on to its last write of the history all the same.
TEST_F(FilterProcessTests, stopSignalKeepsEveryDecidedFlowInTheHistory) {
    const std::string capture = sampleCapture();
    const std::string everyByte = "SELECT host, flows, blocked, bytes_out, bytes_in FROM traffic ORDER BY host";
    {
        FilterProcess whole(TOVRIN_FILTER_PATH, arguments((samples / "sample.pcapng").string()));
        ASSERT_EQ(whole.wait(), 0) << whole.errors();
    }
    const std::vector<std::string> replayedToTheEnd = query(everyByte);
    ASSERT_EQ(replayedToTheEnd.size(), expectedRows.size());

    for (const auto& [stopSignal, outputsGone] : {std::pair{SIGTERM, false}, std::pair{SIGINT, false},
                                                  std::pair{SIGHUP, false}, std::pair{SIGHUP, true}}) {
        SCOPED_TRACE(std::to_string(stopSignal) + (outputsGone ? " after its outputs closed" : ""));
        fs::remove(state / "traffic.sqlite");
        fs::remove(state / "traffic.sqlite-wal");
        fs::remove(state / "traffic.sqlite-shm");
        FilterProcess filter(TOVRIN_FILTER_PATH, arguments("-"));
        ASSERT_TRUE(filter.started());
        ASSERT_TRUE(filter.write(capture));
        filter.errorUntil(expectedVerdicts.back());
        if (outputsGone) filter.closeOutputs();
        filter.signal(stopSignal);
        if (!outputsGone) filter.errorUntil("stopping on signal " + std::to_string(stopSignal));
        // Far more than a stop takes; a filter still running then has not stopped at all.
        ASSERT_EQ(filter.waitWithin(std::chrono::seconds(20)), 0) << filter.errors();

        EXPECT_EQ(historyRows(), expectedRows);
        EXPECT_EQ(query(everyByte), replayedToTheEnd);
        if (outputsGone) continue;
        EXPECT_NE(filter.errors().find("stopFilter"), std::string::npos);
        // Every flow counts once, open or closed, as its verdict stands.
        EXPECT_NE(filter.output.find("flows: 8 (TCP 4, UDP 4): 5 passed, 3 dropped\n"), std::string::npos)
            << filter.output;
    }
}

// A stop while the filter still decides flows whose bytes went on: a TLS connection whose server
// has not answered its ClientHello yet (the filter waits for the answer, which may ask for another
// ClientHello), one whose client sent more after its ClientHello than the filter looks at while
// it waits (early data past the window of a second ClientHello: it passes unseen), and datagrams
// to port 443 that are no QUIC (the filter waits for an Initial among the next ones). Each is
// recorded with the bytes it moved, as at its own end, which a connection like the second one
// reaches before the stop. A later HTTP connection's verdict shows the filter read them before the
// signal came.
TEST_F(FilterProcessTests, aStopRecordsTheFlowsStillBeingDecidedWithTheirBytes) {
    PacketBuilder packets(LinkLayer::ethernet);
    const Bytes hello = tlsRecord(clientHelloNaming("waiting.example"));
    const std::string request = "GET / HTTP/1.1\r\nHost: marker.example\r\n\r\n";
    const TCPConversation tls(packets, {"10.0.0.2", 50000}, {"192.0.2.10", 443});
    const PacketBuilder::Endpoint datagramApp{"10.0.0.2", 50001}, noQUIC{"192.0.2.20", 443};
    const TCPConversation marker(packets, {"10.0.0.2", 50002}, {"192.0.2.30", 80});
    // Early data records, each sent in a segment of its own, past the window.
    const Bytes earlyData = earlyDataRecord();
    const size_t records = TLSClientHelloParser::maxStreamSize / earlyData.size() + 1;
    const TCPConversation early(packets, {"10.0.0.2", 50003}, {"192.0.2.40", 443});
    const TCPConversation earlyEnded(packets, {"10.0.0.2", 50004}, {"192.0.2.50", 443});
    const Bytes earlyHello = tlsRecord(clientHelloNaming("early.example"));
    const Bytes endedHello = tlsRecord(clientHelloNaming("early-ended.example"));
    const fs::path capture = reachableScratch() / "undecided.pcap";
    {
        CaptureFileWriter writer(capture, LinkLayer::ethernet);
        writer.write(0.0, tls.syn());
        writer.write(0.01, tls.synAck());
        writer.write(0.02, tls.client(0, hello));
        // Short-header packets, which a QUIC server drops unless it knows their connection.
        writer.write(0.1, packets.udp(datagramApp, noQUIC, Bytes(300, 0x41)));
        writer.write(0.2, packets.udp(datagramApp, noQUIC, Bytes(200, 0x41)));
        for (const auto& [tcp, first] : {std::pair{&early, &earlyHello}, std::pair{&earlyEnded, &endedHello}}) {
            writer.write(0.21, tcp->syn());
            writer.write(0.22, tcp->synAck());
            writer.write(0.23, tcp->client(0, *first));
            for (size_t i = 0; i < records; ++i)
                writer.write(0.24, tcp->client(first->size() + i * earlyData.size(), earlyData));
        }
        writer.write(0.25, earlyEnded.clientFin(endedHello.size() + records * earlyData.size()));
        writer.write(0.3, marker.syn());
        writer.write(0.31, marker.synAck());
        writer.write(0.32, marker.client(0, textBytes(request)));
    }
    std::ifstream file(capture, std::ios::binary);
    FilterProcess filter(TOVRIN_FILTER_PATH, arguments("-"));
    ASSERT_TRUE(filter.started());
    ASSERT_TRUE(filter.write(std::string{std::istreambuf_iterator<char>(file), {}}));
    filter.errorUntil("allow app=? domain=marker.example via=http");
    EXPECT_EQ(filter.errors().find("waiting.example"), std::string::npos) << "decided before the stop";
    EXPECT_EQ(filter.errors().find("early.example"), std::string::npos) << "decided before the stop";
    // Decided at its own end, before the marker.
    EXPECT_NE(filter.errors().find("allow app=? domain=early-ended.example via=tls addr=192.0.2.50 port=443\n"),
              std::string::npos)
        << filter.errors();
    filter.signal(SIGTERM);
    ASSERT_EQ(filter.waitWithin(std::chrono::seconds(20)), 0) << filter.errors();

    const std::string earlyBytes = std::to_string(earlyHello.size() + records * earlyData.size());
    const std::string endedBytes = std::to_string(endedHello.size() + records * earlyData.size());
    EXPECT_EQ(query("SELECT host, flows, blocked, bytes_out, bytes_in FROM traffic ORDER BY host"),
              (std::vector<std::string>{"192.0.2.20|1|0|500|0", "early-ended.example|1|0|" + endedBytes + "|0",
                                        "early.example|1|0|" + earlyBytes + "|0",
                                        "marker.example|1|0|" + std::to_string(request.size()) + "|0",
                                        "waiting.example|1|0|" + std::to_string(hello.size()) + "|0"}));
    for (const std::string line : {"allow app=? domain=waiting.example via=tls addr=192.0.2.10 port=443\n",
                                   "allow app=? domain=early.example via=tls addr=192.0.2.40 port=443\n"}) {
        EXPECT_NE(filter.errors().find(line), std::string::npos) << line << filter.errors();
    }
    EXPECT_NE(filter.output.find("flows: 5 (TCP 4, UDP 1): 5 passed, 0 dropped\n"), std::string::npos) << filter.output;
}

// A connection whose capture lost a segment for good (the capture dropped it; the server went on):
// the history keeps the bytes after the hole too, as many as tshark reads the stream carried.
TEST_F(FilterProcessTests, aReplayKeepsTheBytesPastAHoleThatNeverFills) {
    if (!hasTool("tshark")) GTEST_SKIP() << "needs tshark to count the stream's bytes";
    PacketBuilder packets(LinkLayer::ethernet);
    const TCPConversation tls(packets, {"10.0.0.2", 50000}, {"192.0.2.10", 443});
    const Bytes hello = tlsRecord(clientHelloNaming("download.example"));
    const Bytes answer = serverHello();
    const fs::path capture = reachableScratch() / "hole.pcap";
    {
        CaptureFileWriter writer(capture, LinkLayer::ethernet);
        writer.write(0.0, tls.syn());
        writer.write(0.01, tls.synAck());
        writer.write(0.02, tls.client(0, hello));
        writer.write(0.03, tls.server(0, answer));
        for (uint64_t segment = 0; segment < 300; ++segment) {
            if (segment == 20) continue;  // lost
            writer.write(0.04 + 0.001 * static_cast<double>(segment),
                         tls.server(answer.size() + 1400 * segment, Bytes(1400, static_cast<uint8_t>(segment))));
        }
        writer.write(0.5, tls.serverFin(answer.size() + 1400 * 300));
        writer.write(0.51, tls.clientFin(hello.size()));
    }
    FilterProcess filter(TOVRIN_FILTER_PATH, arguments(capture.string()));
    ASSERT_EQ(filter.wait(), 0) << filter.errors();

    const CapturedBytes moved = capturedBytes(capture.string(), 50000);
    ASSERT_EQ(moved.toPort, static_cast<int64_t>(answer.size() + 1400 * 300));
    EXPECT_EQ(query("SELECT host, bytes_out, bytes_in FROM traffic"),
              (std::vector<std::string>{"download.example|" + std::to_string(moved.fromPort) + "|" +
                                        std::to_string(moved.toPort)}));
}

// A state folder whose filesystem is full as the filter starts (a real tmpfs, filled to its last
// page): the history cannot be opened, is kept in memory, and is written at the stop once space
// was freed meanwhile, since each write tries the open again.
TEST_F(FilterProcessTests, aStartOnAFullDiskKeepsTheHistoryOnceSpaceIsFreed) {
    if (::geteuid() != 0 || !hasTool("unshare") || !hasTool("nsenter"))
        GTEST_SKIP() << "needs root, unshare and nsenter to mount a tmpfs of its own";
    const fs::path mountPoint = reachableScratch() / "disk";
    fs::create_directory(mountPoint);
    // The tmpfs lives in a mount namespace of its own, which the machine's mounts never see; the
    // test reaches it through the root of the process that holds it.
    ChildProcess holder("/usr/bin/unshare",
                        {"--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=4m tmpfs " + shellQuoted(mountPoint.string()) + " && exec sleep 300"});
    const std::string mountinfo = "/proc/" + std::to_string(holder.pid()) + "/mountinfo";
    const auto mounted = [&] {
        std::ifstream in(mountinfo);
        return std::string{std::istreambuf_iterator<char>(in), {}}.find(" " + mountPoint.string() + " ") !=
               std::string::npos;
    };
    for (int i = 0; i < 500 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(mounted()) << "the tmpfs was not mounted";
    const fs::path inside = "/proc/" + std::to_string(holder.pid()) + "/root" + mountPoint.string();
    fs::copy(state, inside / "state", fs::copy_options::recursive);
    {
        const FileDescriptor filler(::open((inside / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::vector<char> chunk(65536, 'f');
        while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    FilterProcess filter("/usr/bin/nsenter",
                         {"--target", std::to_string(holder.pid()), "--mount", "--", TOVRIN_FILTER_PATH, "--state",
                          (mountPoint / "state").string(), "--log-level", "info", "--log-private", "-"});
    ASSERT_TRUE(filter.started());
    ASSERT_TRUE(filter.write(sampleCapture()));
    filter.errorUntil(expectedVerdicts.back());
    EXPECT_NE(filter.errors().find("error: traffic database could not be opened, history is kept in memory until it "
                                   "opens (tried at each write): " +
                                   (mountPoint / "state" / "traffic.sqlite").string() + ": database or disk is full"),
              std::string::npos)
        << filter.errors();
    fs::remove(inside / "filler");
    filter.signal(SIGTERM);
    ASSERT_EQ(filter.waitWithin(std::chrono::seconds(20)), 0) << filter.errors();

    EXPECT_NE(filter.errors().find("traffic database opened: the history kept in memory is written to it"),
              std::string::npos)
        << filter.errors();
    // Read from a copy: SQLite would follow the holder's root to the folder the machine sees.
    for (const char* file : {"traffic.sqlite", "traffic.sqlite-wal"}) {
        std::error_code missing;
        fs::copy_file(inside / "state" / file, state / file, fs::copy_options::overwrite_existing, missing);
    }
    EXPECT_EQ(historyRows(), expectedRows);
}

// Each refusal names what is wrong, so that a user need not guess which argument it was.
TEST_F(FilterProcessTests, refusesABadCommandLineNamingTheArgument) {
    struct Case {
        std::vector<std::string> line;
        std::string named;
    };
    for (const Case& c : std::vector<Case>{
             {{}, "nothing to filter: give --live, --live-netns NAME or a capture"},
             {{"--app", "80"}, "--app: \"80\" is not PORT=PID"},
             {{"--app"}, "--app needs a value"},
             {{"--app", "70000=1", "x.pcap"}, "--app: port 70000 is above 65535"},
             {{"--app", "80=x", "x.pcap"}, "--app's process id is not a number: \"x\""},
             {{"--app", "80=4194305", "x.pcap"}, "--app: no running process 4194305"},
             {{"--resolver", "-1", "x.pcap"}, "--resolver is not a number: \"-1\""},
             {{"--state", "relative", "x.pcap"}, "--state: the state folder must be an absolute path, not \"relative\""},
             {{"--live", "x.pcap"}, "filter live traffic or replay a capture, not both"},
             {{"--live-netns"}, "--live-netns needs a value"},
             {{"--live-netns", "../../proc/1/ns/net"},
              "--live-netns: \"../../proc/1/ns/net\" is no network namespace name (one without a slash)"},
             {{"--live-netns", ".."}, "--live-netns: \"..\" is no network namespace name (one without a slash)"},
             {{"--lve"}, "unknown option --lve"},
             {{"a.pcap", "b.pcap"}, "one capture is replayed at a time, not also \"b.pcap\""},
             {{"--log-level", "loud", "x.pcap"}, "--log-level: \"loud\" names no level (default, info or debug)"},
             {{"--log-level", "info,flw=debug", "x.pcap"}, "--log-level: \"flw=debug\" names no category (lifecycle, flow)"},
             {{"--log-level", "", "x.pcap"}, "--log-level: no level given"},
             // One process per port, and apps only for a replay: live the kernel names them.
             {{"--app", "80=" + std::to_string(::getpid()), "--app", "80=" + std::to_string(::getppid()), "x.pcap"},
              "--app: port 80 is given twice"},
             // A namespace that does not exist: a filter that took the option would stop there,
             // never filtering this one.
             {{"--app", "80=" + std::to_string(::getpid()), "--live-netns", "tovrin-no-such-namespace"},
              "--app names the apps of a replay; live, each flow's app is the process that opened it"}}) {
        SCOPED_TRACE(c.named);
        FilterProcess filter(TOVRIN_FILTER_PATH, c.line);
        ASSERT_TRUE(filter.started());
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("tovrin-filter: " + c.named + "\n"), std::string::npos) << filter.errors();
        EXPECT_NE(filter.errors().find("usage: tovrin-filter"), std::string::npos);
    }
    FilterProcess noNamespace(TOVRIN_FILTER_PATH,
                              {"--state", state.string(), "--live-netns", "tovrin-no-such-namespace"});
    EXPECT_EQ(noNamespace.wait(), 1);
    EXPECT_NE(noNamespace.errors().find("cannot enter the network namespace"), std::string::npos);
}

// A trust store or a bundle the user names is used as named or the start stops: the line names
// the option, the path and the reason, with exit status 2, before the state folder is made.
TEST_F(FilterProcessTests, refusesATrustStoreOrBundleItCannotUse) {
    const fs::path scratch = reachableScratch();
    const fs::path fresh = scratch / "fresh-state";
    const fs::path file = scratch / "a-file";
    std::ofstream(file) << "{}";
    const auto bundle = [&](const std::string& name, const std::string& text) {
        std::ofstream(scratch / name) << text;
        return (scratch / name).string();
    };
    const std::string missing = (scratch / "missing").string();
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {{"--trust-store", missing}, "--trust-store: cannot use the trust store " + missing +
                                              ": No such file or directory"},
             {{"--trust-store", file.string()},
              "--trust-store: cannot use the trust store " + file.string() + ": it is not a folder"},
             {{"--bundle", missing},
              "--bundle: cannot use the bundle settings " + missing + ": No such file or directory"},
             {{"--bundle", bundle("text.json", "CFBundleIdentifier = x")},
              "--bundle: cannot use the bundle settings " + (scratch / "text.json").string() +
                  ": it is not JSON: [json.exception.parse_error.101]"},
             {{"--bundle", bundle("array.json", "[1]")},
              "--bundle: cannot use the bundle settings " + (scratch / "array.json").string() +
                  ": it is not one JSON object"},
             {{"--bundle", bundle("service.json", R"({"NetworkExtension": {"NEMachServiceName": "org.tovrin/x"}})")},
              "--bundle: cannot use the bundle settings " + (scratch / "service.json").string() +
                  ": its NEMachServiceName \"org.tovrin/x\" is no control service name"},
         }) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> line = c.options;
        line.insert(line.end(), {"--state", fresh.string(), (samples / "sample.pcapng").string()});
        FilterProcess filter(TOVRIN_FILTER_PATH, line);
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("tovrin-filter: " + c.line), std::string::npos) << filter.errors();
        EXPECT_FALSE(fs::exists(fresh));
    }
}

// A control folder that cannot hold the control socket stops the start like the other options:
// the line names the option, the folder and why, with exit status 2, before the state folder is
// made. The control line of a filter without a socket says which cause it was.
TEST_F(FilterProcessTests, refusesAControlFolderThatCannotHoldTheSocket) {
    // A folder of a short path, so that only the case meant to pass the socket path's limit does.
    const TemporaryFolder shortFolder;
    const fs::path scratch = shortFolder.path();
    const fs::path fresh = scratch / "fresh-state";
    const fs::path file = scratch / "a-file";
    std::ofstream(file) << "not a folder";
    const fs::path bundle = scratch / "Info.json";
    std::ofstream(bundle) << R"({"TovrinAppBundleID": "org.tovrin.app", "TovrinTeamID": "TOVRINDEV1",)"
                             R"( "NetworkExtension": {"NEMachServiceName": "org.tovrin.filter"}})";
    const fs::path taken = scratch / "taken";
    fs::create_directory(taken);
    std::ofstream(taken / "org.tovrin.filter.sock") << "a file where the socket goes";
    const fs::path deep = scratch / std::string(100, 'd');
    const std::string deepSocket = (deep / "org.tovrin.filter.sock").string();
    struct Case {
        fs::path folder;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {file, file.string() + " is not a folder"},
             {file / "run", file.string() + " is not a folder"},
             {deep, "the socket's path " + deepSocket + " has " + std::to_string(deepSocket.size()) +
                        " bytes, more than the 107 a socket path may have"},
             {taken, (taken / "org.tovrin.filter.sock").string() + " exists and is not a socket"}}) {
        SCOPED_TRACE(c.reason);
        FilterProcess filter(TOVRIN_FILTER_PATH, {"--bundle", bundle.string(), "--control-folder", c.folder.string(),
                                                  "--state", fresh.string(), (samples / "sample.pcapng").string()});
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("tovrin-filter: --control-folder: cannot make the control socket in " +
                                       c.folder.string() + ": " + c.reason + "\n"),
                  std::string::npos)
            << filter.errors();
        EXPECT_FALSE(fs::exists(fresh));
    }
}

// Rules that the filter will not apply are named at start, each with its position and reason:
// the 65th rule limited to a network, and a rule whose only condition has a misspelt key.
TEST_F(FilterProcessTests, namesTheRulesItWillNotApplyAtStart) {
    nlohmann::json rules = nlohmann::json::array();
    for (int n = 0; n < 65; ++n) rules.push_back({{"network", "10." + std::to_string(n) + ".0.0/16"}, {"action", "block"}});
    rules.push_back({{"domian", "www.example.org"}, {"action", "block"}});
    std::ofstream(state / "rules.json") << nlohmann::json{{"version", 1}, {"rules", {{"rules", rules}}}}.dump();
    FilterProcess filter(TOVRIN_FILTER_PATH, arguments((samples / "sample.pcapng").string()));
    ASSERT_EQ(filter.wait(), 0) << filter.errors();
    for (const std::string line :
         {"loaded 66 rules\n",
          "error: rule 65 of 66 is not applied: it is limited to ports or a network, and the filter applies the first "
          "64 such rules only: {\"network\":\"10.64.0.0/16\",\"action\":\"block\"}\n",
          "error: rule 66 of 66 is not applied: it has no condition (no \"domain\", \"network\", \"ports\", \"app\" or "
          "\"signer\"; a key spelt otherwise is ignored), so it would decide every flow: {\"action\":\"block\"}\n"}) {
        EXPECT_NE(filter.errors().find(line), std::string::npos) << line << "\n" << filter.errors();
    }
    EXPECT_EQ(filter.errors().find("rule 64 of"), std::string::npos) << filter.errors();
}

// A resolver the trust store does not name the system resolver would have its lookups passed and
// its answers never read: the start stops, naming the process, its program and the record it
// lacks.
TEST_F(FilterProcessTests, refusesAResolverTheTrustStoreDoesNotKnow) {
    const fs::path scratch = reachableScratch();
    const fs::path trust = scratch / "trust";
    fs::create_directory(trust);
    fs::permissions(trust, fs::perms(0755));
    ChildProcess other("/usr/bin/sleep", {"60"});
    for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe") != "/usr/bin/sleep";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path fresh = scratch / "fresh-state";
    FilterProcess filter(TOVRIN_FILTER_PATH, {"--trust-store", trust.string(), "--resolver",
                                              std::to_string(other.pid()), "--state", fresh.string(),
                                              (samples / "sample.pcapng").string()});
    EXPECT_EQ(filter.wait(), 2);
    EXPECT_NE(filter.errors().find("tovrin-filter: --resolver: process " + std::to_string(other.pid()) +
                                   " (/usr/bin/sleep) is not the system resolver, so its answers would never be "
                                   "read: no record in " +
                                   trust.string() +
                                   " names /usr/bin/sleep with \"identifier\": \"com.apple.mDNSResponder\" and "
                                   "\"platformBinary\": true"),
              std::string::npos)
        << filter.errors();
    EXPECT_FALSE(fs::exists(fresh));
}

// A stop that comes while the start loads its lists ends the loading before the next list and
// the replay before its first packet: no list after the stop is read, no flow is decided, and the
// process ends at once with status 0 and its (empty) summary.
TEST_F(FilterProcessTests, aStopDuringListLoadingEndsTheStartWithNothingDecided) {
    // Eight lists large enough that loading them takes a while; enabled, so they would block.
    nlohmann::json enabled = nlohmann::json::array();
    for (int list = 0; list < 8; ++list) {
        const std::string id = "custom-big" + std::to_string(list);
        std::ofstream out(state / "lists" / (id + ".txt"));
        for (int name = 0; name < 200000; ++name) out << "n" << name << ".list" << list << ".example\n";
        enabled.push_back(id);
    }
    std::ofstream(state / "rules.json")
        << nlohmann::json{{"version", 1}, {"rules", {{"rules", nlohmann::json::array()}, {"enabledLists", enabled}}}}
               .dump();
    const std::string capture = sampleCapture();

    FilterProcess filter(TOVRIN_FILTER_PATH, arguments("-"));
    ASSERT_TRUE(filter.started());
    ASSERT_TRUE(filter.write(capture));
    filter.errorUntil("loaded 0 rules");
    filter.signal(SIGTERM);
    ASSERT_EQ(filter.waitWithin(std::chrono::seconds(60)), 0) << filter.errors();

    const std::string errors = filter.errors();
    const size_t stopLine = errors.find("stopping on signal 15");
    ASSERT_NE(stopLine, std::string::npos) << errors;
    EXPECT_NE(errors.find("blocklist loading stopped after "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("blocklists loaded: "), std::string::npos) << errors;
    // Nothing decided, before the stop or after it.
    EXPECT_EQ(errors.find(" app="), std::string::npos) << errors;
    EXPECT_NE(filter.output.find("packets: 0"), std::string::npos) << filter.output;
}

TEST_F(FilterProcessTests, answersHelpAndVersionOnStandardOutput) {
    for (const std::string program : {TOVRIN_FILTER_PATH, TOVRIN_CTL_PATH}) {
        const std::string name = fs::path(program).filename().string();
        SCOPED_TRACE(name);
        FilterProcess help(program, {"--help"});
        EXPECT_EQ(help.wait(), 0);
        EXPECT_TRUE(help.output.starts_with("usage: " + name + " ")) << help.output;
        EXPECT_EQ(help.errors(), "");
        FilterProcess version(program, {"--version"});
        EXPECT_EQ(version.wait(), 0);
        EXPECT_TRUE(version.output.starts_with(name + " ")) << version.output;
        EXPECT_EQ(version.errors(), "");
    }
    for (const auto& [line, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--sevice", "x", "status"}, "tovrin-ctl: unknown option --sevice\n"},
             {{"--socket"}, "tovrin-ctl: --socket needs a value\n"},
             {{"--socket", "/nowhere"}, "tovrin-ctl: no command given\n"},
             {{"--socket", "/nowhere", "staus"}, "tovrin-ctl: unknown command \"staus\""},
             {{"--socket", "/nowhere", "pause"}, "tovrin-ctl: too few arguments; usage: tovrin-ctl pause"}}) {
        SCOPED_TRACE(named);
        FilterProcess ctl(TOVRIN_CTL_PATH, line);
        EXPECT_EQ(ctl.wait(), 2);
        EXPECT_NE(ctl.errors().find(named), std::string::npos) << ctl.errors();
    }
}

// A capture that cannot be read stops the start before anything is made in the state folder, and
// its message names the file once.
TEST_F(FilterProcessTests, checksTheCaptureBeforeTheStateFolder) {
    const fs::path fresh = state / "fresh";
    for (const auto& [capture, message] : std::vector<std::pair<fs::path, std::string>>{
             {state / "missing.pcap", (state / "missing.pcap").string() + ": No such file or directory\n"},
             {state / "rules.json", (state / "rules.json").string() + ": unknown file format\n"},
             {state / "lists", (state / "lists").string() + ": is a folder, not a capture file\n"}}) {
        SCOPED_TRACE(capture);
        FilterProcess filter(TOVRIN_FILTER_PATH, {"--state", fresh.string(), capture.string()});
        EXPECT_EQ(filter.wait(), 1);
        EXPECT_EQ(filter.errors(), "tovrin-filter: " + message);
        EXPECT_FALSE(fs::exists(fresh));
    }
}

// The apps of a replay are running processes named on the command line, known as the live filter
// knows them: the app by its trust-store record and its user, the resolver by its own, whose
// answers then name the flows to the addresses they gave.
TEST_F(FilterProcessTests, replayIdentifiesAppsAndTheResolverByTheirRunningProcesses) {
    if (::geteuid() != 0 || !hasTool("setpriv") || !hasTool("sha256sum"))
        GTEST_SKIP() << "needs root (the trust store must be root's), setpriv and sha256sum";
    const fs::path scratch = reachableScratch();
    const KnownProcesses known = startKnownProcesses(scratch);

    // A lookup of www.example.com and its answer (192.0.2.10), then a connection to that address.
    const Replayed filter = replayLookup(known, "www-a", {"192.0.2.10"}, "www.example.com");
    ASSERT_EQ(filter.status, 0) << filter.log;

    EXPECT_NE(filter.log.find("BLOCK app=com.example.fetcher domain=www.example.com via=dns addr=192.0.2.10 port=443\n"),
              std::string::npos)
        << filter.log;
    EXPECT_NE(filter.output.find("  dns: 1 (www.example.com)\n"), std::string::npos) << filter.output;
    const auto rows = query("SELECT owner, host, blocked FROM traffic WHERE app != ''");
    EXPECT_EQ(rows, (std::vector<std::string>{"65534|www.example.com|1"}));
    EXPECT_EQ(query("SELECT version FROM app_versions"), (std::vector<std::string>{"2.5"}));
    EXPECT_EQ(query("SELECT identifier FROM signers"), (std::vector<std::string>{"com.example.fetcher"}));
}

// dnsmasq's answer of seventy addresses for many.example.org (tests/data/dns/README.md): the
// first 64 are mapped to the name and the rest are left to their address, so an answer made
// long never takes all of a blocked name's addresses out of its rules.
TEST_F(FilterProcessTests, aLongAnswerNamesTheFlowsToItsFirstSixtyFourAddresses) {
    if (::geteuid() != 0 || !hasTool("setpriv") || !hasTool("sha256sum"))
        GTEST_SKIP() << "needs root (the trust store must be root's), setpriv and sha256sum";
    const fs::path scratch = reachableScratch();
    const KnownProcesses known = startKnownProcesses(scratch);

    // The 64th answer is 198.51.100.67, the 65th 198.51.100.34 (as tshark reads them).
    const Replayed filter = replayLookup(known, "many-a", {"198.51.100.67", "198.51.100.34"}, "many.example.org");
    ASSERT_EQ(filter.status, 0) << filter.log;

    const std::string& log = filter.log;
    EXPECT_NE(log.find("BLOCK app=com.example.fetcher domain=many.example.org via=dns addr=198.51.100.67 port=443\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("allow app=com.example.fetcher domain=- via=none addr=198.51.100.34 port=443\n"),
              std::string::npos)
        << log;
}

// Rules and lists that do not load leave the filter with fewer rules than the user set: it runs,
// and every file it leaves out gets an error line naming it and saying why.
TEST_F(FilterProcessTests, namesEveryRulesAndListFileItLeavesOut) {
    std::ofstream(state / "lists" / "custom-broken.txt", std::ios::binary) << "ok.example\nbad\xff.example\n";
    std::ofstream(state / "lists" / "mylist.txt") << "www.example.com\n";
    // A rules file cut short, and the previous one, which enables a list that is not there.
    std::ofstream(state / "rules.json") << R"({"version":1,"rules":{"rules":[)";
    std::ofstream(state / "rules.previous.json")
        << R"({"version":1,"rules":{"rules":[],"enabledLists":["custom-sample","custom-gone"]}})";
    fs::create_directory(state / "traffic.sqlite");

    FilterProcess filter(TOVRIN_FILTER_PATH, arguments((samples / "sample.pcapng").string()));
    ASSERT_EQ(filter.wait(), 0) << filter.errors();
    for (const std::string& line : std::vector<std::string>{
             "error: rules.json is not a rules file: [json.exception.parse_error.101]",
             "error: stored rules could not be read, kept as rules.unreadable-",
             "error: running with the previous rules, 0 of them\n",
             "error: blocklist custom-broken.txt not loaded: line 2 is not UTF-8\n",
             "error: mylist.txt not loaded: a list file is named after its id, a catalogue id or \"custom-\" and 1 to "
             "16 of a-z and 0-9\n",
             "error: enabled blocklist custom-gone blocks nothing: lists/custom-gone.txt is missing or did not load\n",
             "error: traffic database could not be opened, history is kept in memory until it opens (tried at "
             "each write): " +
                 (state / "traffic.sqlite").string() + ": ",
             "blocklists loaded: 1 lists"}) {
        EXPECT_NE(filter.errors().find(line), std::string::npos) << line << "\n" << filter.errors();
    }
}

// A state folder that cannot be used stops the start: without it the filter would run with no
// rules, no lists and no history.
TEST_F(FilterProcessTests, refusesAStateFolderItCannotUse) {
    const fs::path file = state / "rules.json";
    FilterProcess notAFolder(TOVRIN_FILTER_PATH, {"--state", file.string(), (samples / "sample.pcapng").string()});
    EXPECT_EQ(notAFolder.wait(), 1);
    EXPECT_EQ(notAFolder.errors(), "tovrin-filter: cannot use the state folder " + file.string() + ": it is not a folder\n");

    if (::geteuid() != 0 || !hasTool("setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    // Root's folder, which nobody may not read, given to a filter running as nobody (a copy of the
    // program and the capture where nobody reaches them; the build folder may not be).
    const fs::path scratch = reachableScratch();
    fs::copy_file(TOVRIN_FILTER_PATH, scratch / "tovrin-filter");
    fs::copy_file(samples / "sample.pcapng", scratch / "sample.pcapng");
    fs::permissions(scratch / "sample.pcapng", fs::perms(0644));
    fs::permissions(state, fs::perms(0700));
    FilterProcess unreadable("/usr/bin/setpriv",
                             {"--reuid", "65534", "--regid", "65534", "--clear-groups", (scratch / "tovrin-filter").string(),
                              "--state", state.string(), (scratch / "sample.pcapng").string()});
    EXPECT_EQ(unreadable.wait(), 1) << unreadable.errors();
    EXPECT_EQ(unreadable.errors(), "tovrin-filter: cannot use the state folder " + state.string() + ": Permission denied\n");
}

// The vendor configuration an administrator installed: a domain it blocks is blocked for every
// app, on top of the user's rules and lists.
TEST_F(FilterProcessTests, appliesTheOrganizationsConfiguration) {
    const fs::path configuration = state / "configuration.json";
    std::ofstream(configuration) << R"({"Organization": "Example Ltd", "BlockedDomains": ["example.com"]})";
    std::vector<std::string> line = arguments((samples / "sample.pcapng").string());
    line.insert(line.begin(), {"--configuration", configuration.string()});
    FilterProcess filter(TOVRIN_FILTER_PATH, line);
    ASSERT_EQ(filter.wait(), 0) << filter.errors();
    for (const char* verdict : {"BLOCK app=? domain=example.com via=tls addr=0:0:0:0:0:0:0:1 port=8443",
                                "BLOCK app=? domain=example.com via=quic addr=127.0.0.1 port=443"}) {
        EXPECT_NE(filter.errors().find(verdict), std::string::npos) << verdict << "\n" << filter.errors();
    }
}

// A configuration that does not read stops the start: a filter without the policy meant for it
// would let through what the organization blocks.
TEST_F(FilterProcessTests, refusesAConfigurationThatIsNotAJSONObject) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"array.json", R"([{"BlockEverything": true}])", "is not a vendor configuration: the configuration is an array"},
             {"null.json", R"({"BlockedApps": null})", "null has no value in a configuration (in \"BlockedApps\")"},
             {"cut.json", R"({"BlockedApps": [)", "is not a vendor configuration: [json.exception.parse_error"},
             {"missing.json", "", "cannot read the configuration"}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = state / c.name;
        if (!c.text.empty()) std::ofstream(path) << c.text;
        FilterProcess filter(TOVRIN_FILTER_PATH, {"--configuration", path.string(), "--live"});
        ASSERT_TRUE(filter.started());
        EXPECT_EQ(filter.wait(), 2);
        EXPECT_NE(filter.errors().find("tovrin-filter: "), std::string::npos) << filter.errors();
        EXPECT_NE(filter.errors().find(c.error), std::string::npos) << filter.errors();
    }
}

}  // namespace
}  // namespace tovrin::test
