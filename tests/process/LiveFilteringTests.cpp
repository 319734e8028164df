// The built filter process filtering live traffic in a network namespace of its own: curl fetches
// files from local HTTPS servers (openssl s_server) whose names a local DNS server answers, and the
// filter decides each connection by its lists, its rules and the app that opened it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "tests/inspection/WireBytes.h"
#include "tests/process/FilterProcess.h"
#include "tests/support/CapturedBytes.h"
#include "tests/support/Commands.h"
#include "tests/support/ExternalTools.h"
#include "tests/support/FirstBytesEvasions.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/NamedNetworkNamespace.h"
#include "tests/support/QUICProtector.h"
#include "tests/support/SignatureFixtures.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;

const std::string supportFolder = std::string(TOVRIN_TEST_DATA_DIR) + "/../support";

struct Site {
    std::string name;
    std::string address;
};
// allowed.test is on the list too: only its allow rule lets it through.
const Site allowedSite{"allowed.test", "127.0.0.11"};
const Site listedSite{"listed.test", "127.0.0.12"};
const Site otherSite{"other.test", "127.0.0.13"};
const std::vector<Site> sites{allowedSite, listedSite, otherSite};
// A listed name with more addresses than a 512-byte UDP answer holds: 127.0.2.1 to 127.0.2.40.
const std::string manyAddressesName = "many." + listedSite.name;
constexpr int manyAddresses = 40;

// A program whose standard output and error go to a pipe that a thread of its own reads all the
// time, so that a talkative filter never blocks on a full pipe, and which a test can wait on for a
// line. Killed when the value goes away.
// The end of a long output, where a failure's cause is.
std::string lastLines(const std::string& text) {
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

class WatchedProcess {
  public:
    WatchedProcess(const std::string& path, std::vector<std::string> arguments) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return;
        pid_ = spawnProgram(path, std::move(arguments), -1, output[1], output[1]);
        ::close(output[1]);
        reader_ = std::thread([this, fd = output[0]] {
            char buffer[4096];
            ssize_t count;
            while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<size_t>(count));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~WatchedProcess() { stop(SIGKILL); }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // True once the output holds `text` `times` times; false when the program ends first (or hangs
    // for a minute).
    bool waitFor(const std::string& text, size_t times = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return occurrences(text) >= times || ended_; });
        return occurrences(text) >= times;
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return occurrences(text);
    }

    // Sends the signal and waits for the end: the exit status, or -1 when a signal ended it.
    int stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return status_;
    }

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    size_t occurrences(const std::string& text) const {
        size_t found = 0;
        for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++found;
        return found;
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    int status_ = -1;
};

// A test certificate authority and a certificate it signed for each site, made by the openssl tool.
bool makeCertificates(const TemporaryDirectory& folder) {
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string commands = "cd " + shellQuoted(folder.file("")) + " && openssl req -x509" + key +
                           " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tovrin Test CA'" +
                           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    for (const Site& site : sites) {
        std::ofstream(folder.file(site.name + ".ext"))
            << "subjectAltName=DNS:" << site.name << "\nbasicConstraints=CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        commands += " && openssl req" + key + " -keyout " + site.name + ".key -out " + site.name +
                    ".csr -subj '/CN=" + site.name + "' && openssl x509 -req -in " + site.name +
                    ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + site.name + ".ext -out " +
                    site.name + ".pem";
    }
    return runCommand("(" + commands + ") >/dev/null 2>&1").status == 0;
}

// What curl did: its exit code (0: the transfer completed), and the file it saved.
struct Fetch {
    int exitCode = -1;
    std::string body;
};

class LiveFilteringTests : public ::testing::Test {
  protected:
    static constexpr const char* payloadName = "payload.bin";

    void SetUp() override {
        for (const char* tool : {"ip", "nft", "curl", "openssl", "python3", "bash"}) {
            if (!hasTool(tool)) GTEST_SKIP() << tool << " is missing";
        }
        network_ = std::make_unique<NamedNetworkNamespace>("live");
        if (!network_->available()) GTEST_SKIP() << network_->reason();
        ASSERT_TRUE(makeCertificates(files_));
        writeState();

        // A payload of every byte value, large enough to take many segments.
        std::string payload;
        for (int i = 0; i < 300'000; ++i) payload += static_cast<char>((i * 7 + i / 251) & 0xFF);
        std::ofstream(files_.file(payloadName), std::ios::binary) << payload;
        payload_ = payload;

        std::vector<std::string> dns = {"netns", "exec", network_->name(), "python3", supportFolder + "/LocalDnsServer.py",
                                        "127.0.0.1", "53"};
        for (const Site& site : sites) dns.push_back(site.name + "=" + site.address);
        std::string many = manyAddressesName + "=";
        for (int index = 1; index <= manyAddresses; ++index)
            many += (index > 1 ? ",127.0.2." : "127.0.2.") + std::to_string(index);
        dns.push_back(many);
        servers_.push_back(std::make_unique<WatchedProcess>(toolPath("ip"), dns));
        ASSERT_TRUE(servers_.back()->waitFor("ready")) << servers_.back()->text();
        for (const Site& site : sites) {
            // -WWW serves the files of its working folder; the folder is given through a shell.
            servers_.push_back(std::make_unique<WatchedProcess>(
                "/bin/sh", std::vector<std::string>{"-c", "cd " + shellQuoted(files_.file("")) + " && exec " +
                                                              network_->exec("openssl s_server -accept " + site.address +
                                                                             ":443 -cert " + site.name + ".pem -key " +
                                                                             site.name + ".key -WWW")}));
            ASSERT_TRUE(servers_.back()->waitFor("ACCEPT")) << servers_.back()->text();
        }
        // The blocked apps: curl, python and bash under other paths, which makes them other (unverified) apps.
        fs::copy_file(toolPath("curl"), blockedCurl());
        fs::copy_file(pythonProgram(), blockedPython());
        fs::copy_file(toolPath("bash"), blockedShell());
    }

    // The python program itself, not a launcher that picks one.
    static std::string pythonProgram() {
        const std::string found =
            runCommand("python3 -c 'import os, sys; print(os.path.realpath(sys.executable))'").output;
        return found.substr(0, found.find('\n'));
    }

    static std::string toolPath(const std::string& name) {
        const std::string found = runCommand("command -v " + name).output;
        return found.substr(0, found.find('\n'));
    }
    std::string blockedCurl() const { return files_.file("blocked-curl"); }
    std::string blockedPython() const { return files_.file("blocked-python"); }
    std::string blockedShell() const { return files_.file("blocked-bash"); }
    // A folder of trust-store records, made on first use.
    fs::path trustStore() const {
        const fs::path folder = files_.file("trust");
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        return folder;
    }
    std::string state() const { return files_.file("state"); }

    // The filter's rules and its list: the list holds allowed.test and listed.test, a rule allows
    // allowed.test and others block the copies of curl, python and bash. Without `blocking` the list is
    // switched off and there are no rules: the user's way to let everything through.
    void writeState(bool blocking = true) const {
        fs::create_directories(fs::path(state()) / "lists");
        nlohmann::json rules = {{"version", 1}, {"rules", {{"rules", nlohmann::json::array()}}}};
        if (blocking) {
            rules["rules"]["rules"] = {
                {{"domain", allowedSite.name}, {"action", "allow"}, {"created", 787000000}},
                {{"app",
                  {{"signer", {{"unverified", nlohmann::json::object()}}}, {"identifier", blockedCurl()}}},
                 {"action", "block"},
                 {"created", 787000000}},
                {{"app",
                  {{"signer", {{"unverified", nlohmann::json::object()}}}, {"identifier", blockedShell()}}},
                 {"action", "block"},
                 {"created", 787000000}},
                {{"app", {{"signer", {{"unverified", nlohmann::json::object()}}}, {"identifier", blockedPython()}}},
                 {"action", "block"},
                 {"created", 787000000}}};
            rules["rules"]["enabledLists"] = {"custom-live"};
        }
        std::ofstream(fs::path(state()) / "rules.json") << rules.dump();
        std::ofstream(fs::path(state()) / "lists" / "custom-live.json")
            << R"({"name": "Live test list", "url": "https://lists.example/live.txt"})";
        std::ofstream(fs::path(state()) / "lists" / "custom-live.txt") << allowedSite.name << "\n" << listedSite.name << "\n";
    }

    // Starts the filter on the namespace, with these settings besides, and waits until its redirect
    // is in place.
    std::unique_ptr<WatchedProcess> startFilter(const std::vector<std::string>& settings = {}) const {
        std::vector<std::string> arguments{"--live-netns", network_->name(), "--state", state(),
                                           "--log-level", "info", "--log-private"};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        auto filter = std::make_unique<WatchedProcess>(TOVRIN_FILTER_PATH, arguments);
        EXPECT_TRUE(filter->waitFor("nftables table tovrin installed")) << filter->text();
        return filter;
    }

    // Settings under which the test's DNS server plays the system resolver: its program is signed
    // as the resolver, and its process is the one the filter reads answers for.
    std::vector<std::string> resolverSettings(std::vector<std::string> settings = {}) const {
        const WatchedProcess& dns = *servers_.front();
        const fs::path program = fs::read_symlink("/proc/" + std::to_string(dns.pid()) + "/exe");
        writeRecord(trustStore(), "resolver",
                    {{"path", program.string()},
                     {"identifier", "com.apple.mDNSResponder"},
                     {"platformBinary", true},
                     {"sha256", checksum("sha256sum", program)}});
        settings.insert(settings.end(),
                        {"--trust-store", trustStore().string(), "--resolver", std::to_string(dns.pid())});
        return settings;
    }

    // Fetches the payload from the site with this curl, from a local port of its own. By its
    // address, the connection carries no name: curl sends no server name for an address, and does
    // not check the certificate's.
    Fetch fetch(const Site& site, const std::string& curl, uint16_t localPort, bool byAddress = false) const {
        const std::string saved = files_.file("fetched-" + site.name);
        fs::remove(saved);
        const auto result = runCommand(network_->exec(
            shellQuoted(curl) + " -sS --max-time 20 --local-port " + std::to_string(localPort) + " --cacert " +
            shellQuoted(files_.file("ca.pem")) + (byAddress ? " --insecure" : "") + " -o " + shellQuoted(saved) +
            " https://" + (byAddress ? site.address : site.name) + "/" + payloadName + " 2>&1"));
        Fetch fetched;
        fetched.exitCode = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
        std::ifstream file(saved, std::ios::binary);
        fetched.body.assign(std::istreambuf_iterator<char>(file), {});
        return fetched;
    }

    // The filter's first identity lookup reads the package database, which may take longer than a
    // flow waits for its app; fetching until a flow is decided with its app leaves the flows that
    // follow a lookup that keeps up.
    void warmUp(WatchedProcess& filter) const {
        for (uint16_t port = 40400; port < 40420; ++port) {
            fetch(otherSite, toolPath("curl"), port);
            if (filter.text().find("app=curl domain=" + otherSite.name) != std::string::npos) return;
        }
        ADD_FAILURE() << "no flow was decided with its app";
    }

    // A server on other.test's address that reads each connection to its end and says how many bytes
    // it carried ("got N").
    std::unique_ptr<WatchedProcess> uploadServer(uint16_t port) const {
        const std::string server =
            "import socket\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('" +
            otherSite.address + "', " + std::to_string(port) +
            "))\n"
            "s.listen(64)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    c, _ = s.accept()\n"
            "    c.settimeout(5)\n"
            "    n = 0\n"
            "    try:\n"
            "        while True:\n"
            "            b = c.recv(65536)\n"
            "            if not b: break\n"
            "            n += len(b)\n"
            "    except OSError:\n"
            "        pass\n"
            "    c.close()\n"
            "    print('got', n, flush=True)\n";
        return std::make_unique<WatchedProcess>(
            toolPath("ip"),
            std::vector<std::string>{"netns", "exec", network_->name(), "python3", "-c", server});
    }

    // Runs a python program in the namespace until it prints ", done", and gives its output. It
    // runs as a copy of python, so that the app is not the resolver, whose program the DNS server runs.
    std::string runApp(const std::string& program) const {
        const std::string appPython = files_.file("app-python");
        if (!fs::exists(appPython)) fs::copy_file(pythonProgram(), appPython);
        WatchedProcess app(toolPath("ip"), {"netns", "exec", network_->name(), appPython, "-c", program});
        EXPECT_TRUE(app.waitFor(", done")) << app.text();
        return app.text();
    }

    // A server on port 8080 of every address that greets each connection with "passed".
    std::unique_ptr<WatchedProcess> greetingServer() const {
        const std::string server =
            "import socket\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('0.0.0.0', 8080))\n"
            "s.listen(64)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    c, _ = s.accept()\n"
            "    try:\n"
            "        c.sendall(b'passed\\n')\n"
            "    except OSError:\n"
            "        pass\n"
            "    c.close()\n";
        auto web = std::make_unique<WatchedProcess>(
            toolPath("ip"), std::vector<std::string>{"netns", "exec", network_->name(), "python3", "-c", server});
        EXPECT_TRUE(web->waitFor("ready")) << web->text();
        return web;
    }

    bool tableExists() const {
        return runCommand(network_->exec("nft list table inet tovrin") + " >/dev/null 2>&1").status == 0;
    }

    std::unique_ptr<NamedNetworkNamespace> network_;
    TemporaryDirectory files_;
    std::vector<std::unique_ptr<WatchedProcess>> servers_;
    std::string payload_;
};

// Rows of the traffic history: host and app -> bytes in, bytes out, flows, blocked.
using HistoryRow = std::tuple<int64_t, int64_t, int64_t, int64_t>;
std::map<std::pair<std::string, std::string>, HistoryRow> history(const std::string& database) {
    std::map<std::pair<std::string, std::string>, HistoryRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT host, app, sum(bytes_in), sum(bytes_out), sum(flows), sum(blocked) FROM traffic "
                               "GROUP BY host, app",
                               -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows[{reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))}] =
                    HistoryRow{sqlite3_column_int64(statement, 2), sqlite3_column_int64(statement, 3),
                               sqlite3_column_int64(statement, 4), sqlite3_column_int64(statement, 5)};
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

TEST_F(LiveFilteringTests, DecidesConnectionsByListRuleAndAppAndRecordsWhatMoved) {
    const bool canCapture = hasTool("dumpcap") && hasTool("tshark");
    std::unique_ptr<WatchedProcess> capture;
    const std::string captureFile = files_.file("app.pcapng");
    constexpr uint16_t allowedPort = 40101, listedPort = 40102, blockedAppPort = 40103, otherPort = 40104;
    if (canCapture) {
        // What the app sent and received on its own connection, counted apart from the filter.
        capture = std::make_unique<WatchedProcess>(
            toolPath("ip"), std::vector<std::string>{"netns", "exec", network_->name(), "dumpcap", "-q", "-i", "lo",
                                                     "-f", "tcp portrange 40101-40104", "-w", captureFile});
        ASSERT_TRUE(capture->waitFor("Capturing on")) << capture->text();
    }
    auto filter = startFilter();
    warmUp(*filter);

    const Fetch allowed = fetch(allowedSite, toolPath("curl"), allowedPort);
    EXPECT_EQ(allowed.exitCode, 0);
    EXPECT_TRUE(allowed.body == payload_) << "the allowed transfer arrived changed: " << allowed.body.size() << " bytes";
    const Fetch listed = fetch(listedSite, toolPath("curl"), listedPort);
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_TRUE(listed.body.empty()) << listed.body.size() << " bytes arrived";
    const Fetch refused = fetch(otherSite, blockedCurl(), blockedAppPort);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.body.empty()) << refused.body.size() << " bytes arrived";
    const Fetch other = fetch(otherSite, toolPath("curl"), otherPort);
    EXPECT_EQ(other.exitCode, 0);

    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    EXPECT_FALSE(tableExists());

    const auto rows = history((fs::path(state()) / "traffic.sqlite").string());
    // Flows and blocked flows by host and app (the warm-up's flows are curl's to other.test).
    const std::string curlApp = "apple:curl", blockedApp = "path:" + blockedCurl();
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> decided;
    for (const auto& [key, row] : rows) decided[key] = {std::get<2>(row), std::get<3>(row)};
    EXPECT_EQ(decided[(std::pair{allowedSite.name, curlApp})], (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_EQ(decided[(std::pair{listedSite.name, curlApp})], (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(decided[(std::pair{otherSite.name, blockedApp})], (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(decided[(std::pair{otherSite.name, curlApp})].second, 0);

    if (!capture) GTEST_SKIP() << "dumpcap and tshark are missing: the byte counts were not compared";
    capture->stop(SIGINT);
    const CapturedBytes moved = capturedBytes(captureFile, allowedPort);
    ASSERT_GT(moved.toPort, static_cast<int64_t>(payload_.size()));
    for (const auto& [key, row] : rows) {
        if (key.first != allowedSite.name) continue;
        EXPECT_EQ(std::get<0>(row), moved.toPort) << "bytes in";
        EXPECT_EQ(std::get<1>(row), moved.fromPort) << "bytes out";
    }
}

TEST_F(LiveFilteringTests, StopRemovesTheTableAndAKilledFilterBlocksNothingAfterTheNextStart) {
    auto filter = startFilter();
    EXPECT_TRUE(tableExists());
    EXPECT_EQ(filter->stop(SIGKILL), -1);
    // The killed filter's redirect outlives it until the next start.
    EXPECT_TRUE(tableExists());

    filter = startFilter();
    EXPECT_EQ(fetch(allowedSite, toolPath("curl"), 40201).exitCode, 0);
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    EXPECT_FALSE(tableExists());
    // Nothing is left between the app and the server: even the listed name passes.
    const Fetch direct = fetch(listedSite, toolPath("curl"), 40202);
    EXPECT_EQ(direct.exitCode, 0);
    EXPECT_TRUE(direct.body == payload_) << direct.body.size() << " bytes arrived";
}

// A second filter on a namespace a filter already filters, started from inside it as the service
// would be (`--live`) with a state folder of its own, refuses to start with status 2 and names the
// running one; it leaves the first one's table alone, so the first keeps filtering.
TEST_F(LiveFilteringTests, ASecondFilterOnTheSameNamespaceRefusesToStartAndTheFirstKeepsFiltering) {
    auto first = startFilter();
    ASSERT_NE(fetch(listedSite, toolPath("curl"), 40211).exitCode, 0);

    const std::string otherState = files_.file("second-state");
    WatchedProcess second("/bin/sh", {"-c", "exec " + network_->exec(shellQuoted(TOVRIN_FILTER_PATH) + " --live --state " +
                                                            shellQuoted(otherState) + " --log-level info")});
    // Refused at once; one that starts instead installs its table.
    for (int i = 0; i < 600 && second.count("another tovrin-filter") == 0 &&
                    second.count("nftables table tovrin installed") == 0;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string said = second.text();
    // An operator who started it by mistake ends it; a refused one has ended already.
    EXPECT_EQ(second.stop(SIGTERM), 2) << said;
    EXPECT_NE(said.find("tovrin-filter: another tovrin-filter (process " + std::to_string(first->pid()) +
                        ") filters the network namespace net:["),
              std::string::npos)
        << said;

    EXPECT_TRUE(tableExists());
    const Fetch listed = fetch(listedSite, toolPath("curl"), 40212);
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_TRUE(listed.body.empty()) << listed.body.size() << " bytes of a listed site arrived";
    EXPECT_EQ(fetch(allowedSite, toolPath("curl"), 40213).exitCode, 0);
    EXPECT_EQ(first->stop(SIGTERM), 0) << first->text();
}

TEST_F(LiveFilteringTests, FilterWithNothingToBlockLetsEveryConnectionThroughIntact) {
    writeState(false);
    auto filter = startFilter();
    warmUp(*filter);
    for (const auto& [site, curl, port] : {std::tuple{listedSite, blockedCurl(), 40301},
                                           std::tuple{allowedSite, toolPath("curl"), 40302}}) {
        SCOPED_TRACE(site.name);
        const Fetch fetched = fetch(site, curl, static_cast<uint16_t>(port));
        EXPECT_EQ(fetched.exitCode, 0);
        EXPECT_TRUE(fetched.body == payload_) << fetched.body.size() << " bytes arrived";
    }
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    const auto rows = history((fs::path(state()) / "traffic.sqlite").string());
    EXPECT_TRUE(rows.contains({listedSite.name, "path:" + blockedCurl()}));
    for (const auto& [key, row] : rows) {
        EXPECT_EQ(std::get<3>(row), 0) << key.first << " " << key.second << " was blocked";
    }
}

TEST_F(LiveFilteringTests, AnAppTheOrganizationBlocksIsRefusedWhileOthersPass) {
    // A copy of curl that the trust store names as an app of its own, which the configuration blocks.
    const fs::path fetcher = files_.file("fetcher");
    fs::copy_file(toolPath("curl"), fetcher);
    writeRecord(trustStore(), "fetcher",
                {{"path", fs::canonical(fetcher).string()},
                 {"identifier", "com.example.fetcher"},
                 {"teamIdentifier", "EXAMPLE123"},
                 {"sha256", checksum("sha256sum", fetcher)}});
    std::ofstream(files_.file("configuration.json")) << R"({"BlockedApps": ["com.example.fetcher"]})";
    auto filter = startFilter({"--configuration", files_.file("configuration.json"), "--trust-store",
                               trustStore().string()});
    warmUp(*filter);

    const Fetch refused = fetch(otherSite, fetcher, 40501);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.body.empty()) << refused.body.size() << " bytes arrived";
    const Fetch passed = fetch(otherSite, toolPath("curl"), 40502);
    EXPECT_EQ(passed.exitCode, 0);
    EXPECT_TRUE(passed.body == payload_) << passed.body.size() << " bytes arrived";
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    // Refused as the app it is, not merely as one the filter could not name in time; at once, as
    // no name could let it pass, so its ClientHello is never read.
    EXPECT_NE(filter->text().find("BLOCK app=com.example.fetcher domain=- via=none"), std::string::npos)
        << filter->text();
}

TEST_F(LiveFilteringTests, APausedFilterLetsEverythingThroughUntilItResumes) {
    // tovrin-ctl signed as the companion app of the bundle's team, which the control socket admits.
    const fs::path ctl = files_.file("tovrin-ctl");
    fs::copy_file(TOVRIN_CTL_PATH, ctl);
    writeRecord(trustStore(), "ctl",
                {{"path", fs::canonical(ctl).string()},
                 {"identifier", "org.tovrin.app"},
                 {"teamIdentifier", "TOVRINDEV1"},
                 {"sha256", checksum("sha256sum", ctl)}});
    const std::string service = "test.live", bundle = files_.file("Info.json"), run = files_.file("run");
    std::ofstream(bundle) << nlohmann::json{{"CFBundleIdentifier", "org.tovrin.filter"},
                                            {"TovrinAppBundleID", "org.tovrin.app"},
                                            {"TovrinTeamID", "TOVRINDEV1"},
                                            {"NetworkExtension", {{"NEMachServiceName", service}}}}
                                 .dump();
    auto filter = startFilter({"--bundle", bundle, "--trust-store", trustStore().string(), "--control-folder", run});
    warmUp(*filter);
    const auto control = [&](const std::string& seconds) {
        return runCommand(shellQuoted(ctl.string()) + " --folder " + shellQuoted(run) + " --service " + service +
                          " pause " + seconds + " 2>&1");
    };

    EXPECT_NE(fetch(listedSite, toolPath("curl"), 40601).exitCode, 0);
    const CommandResult paused = control("600");
    ASSERT_EQ(paused.status, 0) << paused.output;
    ASSERT_TRUE(filter->waitFor("filtering paused")) << filter->text();
    const Fetch passed = fetch(listedSite, toolPath("curl"), 40602);
    EXPECT_EQ(passed.exitCode, 0);
    EXPECT_TRUE(passed.body == payload_) << passed.body.size() << " bytes arrived";

    const CommandResult resumed = control("0");
    ASSERT_EQ(resumed.status, 0) << resumed.output;
    ASSERT_TRUE(filter->waitFor("filtering resumed")) << filter->text();
    const Fetch refused = fetch(listedSite, toolPath("curl"), 40603);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.body.empty()) << refused.body.size() << " bytes arrived";
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
}

TEST_F(LiveFilteringTests, DNSAnswersNameTheAddressesOfConnectionsThatCarryNoName) {
    auto filter = startFilter(resolverSettings({"--log-level", "info,flow=debug"}));
    warmUp(*filter);
    const std::string answerRead = "dns answer with 1 addresses";
    const auto lookUp = [&](const Site& site) {
        const size_t answers = filter->count(answerRead);
        const CommandResult found = runCommand(network_->exec("getent hosts " + site.name));
        EXPECT_NE(found.output.find(site.address), std::string::npos) << found.output;
        EXPECT_TRUE(filter->waitFor(answerRead, answers + 1)) << filter->text();
    };

    // Before an answer names it, an address says nothing: the connection passes.
    EXPECT_EQ(fetch(listedSite, toolPath("curl"), 40701, true).exitCode, 0);
    lookUp(listedSite);
    const Fetch refused = fetch(listedSite, toolPath("curl"), 40702, true);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.body.empty()) << refused.body.size() << " bytes arrived";
    lookUp(allowedSite);
    const Fetch passed = fetch(allowedSite, toolPath("curl"), 40703, true);
    EXPECT_EQ(passed.exitCode, 0);
    EXPECT_TRUE(passed.body == payload_) << passed.body.size() << " bytes arrived";
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    for (const Site& site : {listedSite, allowedSite}) {
        const std::string verdict = (site.name == listedSite.name ? "BLOCK" : "allow") +
                                    std::string(" app=curl domain=") + site.name + " via=dns";
        EXPECT_NE(filter->text().find(verdict), std::string::npos) << verdict << "\n" << filter->text();
    }
}

// An app that reads an answer and connects to its address at once, sending no name (HTTP/1.0
// without Host): the filter decides the connection by its address, which must already name the
// blocked host the answer was for. Each try looks up a name of its own under the listed domain,
// answered with an address of its own, so that no earlier answer names it. The app's own DNS
// server answers at once, as a resolver's cache would.
TEST_F(LiveFilteringTests, ANamelessConnectionRightAfterAnAnswerForABlockedNameIsRefused) {
    const auto web = greetingServer();
    auto filter = startFilter(resolverSettings());
    warmUp(*filter);

    constexpr int tries = 250;
    const std::string app =
        "import socket, struct\n"
        "resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "resolver.bind(('127.0.0.2', 53))\n"
        "passed = refused = 0\n"
        "for n in range(" + std::to_string(tries) + "):\n"
        "    name = 't%d.' % n + '" + listedSite.name + "'\n"
        "    address = '127.0.%d.%d' % (1 + n // 200, 1 + n % 200)\n"
        "    question = b''.join(bytes([len(label)]) + label.encode() for label in name.split('.')) + b'\\0'\n"
        "    lookup = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    lookup.sendto(struct.pack('!6H', n, 0x0100, 1, 0, 0, 0) + question + struct.pack('!HH', 1, 1),\n"
        "                  ('127.0.0.2', 53))\n"
        "    query, client = resolver.recvfrom(512)\n"
        "    resolver.sendto(struct.pack('!6H', n, 0x8180, 1, 1, 0, 0) + query[12:] +\n"
        "                    struct.pack('!HHHIH', 0xC00C, 1, 1, 600, 4) + socket.inet_aton(address), client)\n"
        "    lookup.recv(512)\n"
        "    lookup.close()\n"
        "    c = socket.create_connection((address, 8080), timeout=20)\n"
        "    try:\n"
        "        c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
        "        reply = c.recv(64)\n"
        "    except OSError:\n"
        "        reply = b''\n"
        "    c.close()\n"
        "    if reply.startswith(b'passed'):\n"
        "        passed += 1\n"
        "    else:\n"
        "        refused += 1\n"
        "print('passed %d refused %d, done' % (passed, refused), flush=True)\n";
    const std::string done = runApp(app);
    EXPECT_NE(done.find("passed 0 refused " + std::to_string(tries) + ","), std::string::npos)
        << done << lastLines(filter->text());
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
    EXPECT_NE(filter->text().find("domain=t0." + listedSite.name + " via=dns"), std::string::npos)
        << lastLines(filter->text());
}

// A listed name with more addresses than a 512-byte UDP answer holds: the server answers over UDP
// with those that fit and the TC bit, the C library asks again over TCP, and the filter reads that
// answer in the relay, so that a connection without a name to any of the addresses, those only the
// TCP answer gave too, is refused as one to the listed name.
TEST_F(LiveFilteringTests, ATruncatedAnswerAskedAgainOverTCPNamesEveryAddress) {
    const auto web = greetingServer();
    auto filter = startFilter(resolverSettings({"--log-level", "info,flow=debug"}));
    warmUp(*filter);
    const std::string app =
        "import socket\n"
        "found = socket.getaddrinfo('" + manyAddressesName + "', 8080, socket.AF_INET, socket.SOCK_STREAM)\n"
        "addresses = sorted({entry[4][0] for entry in found})\n"
        "passed = refused = 0\n"
        "for address in addresses:\n"
        "    try:\n"
        "        c = socket.create_connection((address, 8080), timeout=20)\n"
        "        c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
        "        reply = c.recv(64)\n"
        "        c.close()\n"
        "    except OSError:\n"
        "        reply = b''\n"
        "    if reply.startswith(b'passed'):\n"
        "        passed += 1\n"
        "    else:\n"
        "        refused += 1\n"
        "print('%d addresses passed %d refused %d, done' % (len(addresses), passed, refused), flush=True)\n";
    const std::string done = runApp(app);
    const std::string all = std::to_string(manyAddresses);
    EXPECT_NE(done.find(all + " addresses passed 0 refused " + all + ","), std::string::npos)
        << done << lastLines(filter->text());
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
    EXPECT_NE(filter->text().find("dns answer with " + all + " addresses"), std::string::npos)
        << lastLines(filter->text());
}

// A socket of the named namespace (SOCK_DGRAM or SOCK_STREAM) bound to `local` (port 0: any), made
// on a thread that entered the namespace: the socket stays there whichever thread uses it.
FileDescriptor socketIn(const std::string& space, int type, const std::string& local, uint16_t port) {
    FileDescriptor made;
    std::thread([&] {
        const FileDescriptor namespaceFile(::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC));
        if (!namespaceFile || ::setns(namespaceFile.get(), CLONE_NEWNET) != 0) return;
        FileDescriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, local.c_str(), &address.sin_addr);
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            made = std::move(socket);
    }).join();
    return made;
}

FileDescriptor datagramSocketIn(const std::string& space, const std::string& local, uint16_t port) {
    return socketIn(space, SOCK_DGRAM, local, port);
}

// Sends one datagram from `socket` to address:port; false, with errno, when the kernel refused it.
bool sendDatagram(int socket, const std::string& address, uint16_t port) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &destination.sin_addr);
    return ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 1;
}

// An app may send datagrams to port 53 of any host, not only to its resolver: they are its own
// flow, decided by its app like any other, and a blocked app's are dropped once decided.
TEST_F(LiveFilteringTests, ABlockedProgramsDatagramsToAnotherHostsPort53AreDropped) {
    const FileDescriptor receiver = datagramSocketIn(network_->name(), otherSite.address, 53);
    ASSERT_TRUE(receiver);
    auto filter = startFilter();
    // One socket sends until the kernel refuses (the flow was decided), then five more.
    const std::string sender =
        "import socket, time\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "target = ('" + otherSite.address + "', 53)\n"
        "dropped = False\n"
        "for attempt in range(200):\n"
        "    try:\n"
        "        s.sendto(b'x', target)\n"
        "    except PermissionError:\n"
        "        dropped = True\n"
        "        break\n"
        "    time.sleep(0.05)\n"
        "passed = 0\n"
        "for attempt in range(5):\n"
        "    try:\n"
        "        s.sendto(b'y', target)\n"
        "        passed += 1\n"
        "    except PermissionError:\n"
        "        pass\n"
        "print('%s then passed %d, done' % ('dropped' if dropped else 'never dropped', passed), flush=True)\n";
    WatchedProcess blocked(toolPath("ip"), {"netns", "exec", network_->name(), blockedPython(), "-c", sender});
    ASSERT_TRUE(blocked.waitFor(", done")) << blocked.text();
    EXPECT_NE(blocked.text().find("dropped then passed 0,"), std::string::npos) << blocked.text();
    // None of the five after the drop reached the other host.
    size_t late = 0;
    char byte = 0;
    while (::recv(receiver.get(), &byte, 1, MSG_DONTWAIT) == 1) late += byte == 'y' ? 1 : 0;
    EXPECT_EQ(late, 0u);
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
    const std::string text = filter->text();
    const size_t decided = text.find("BLOCK app=" + blockedPython());
    ASSERT_NE(decided, std::string::npos) << lastLines(text);
    EXPECT_NE(text.substr(decided, text.find('\n', decided) - decided).find("port=53"), std::string::npos)
        << text.substr(decided, 300);
}

TEST_F(LiveFilteringTests, ARestartAfterAKillLetsNoConnectionThroughAndNeverLeavesTheNamespaceWithoutATable) {
    auto filter = startFilter();
    EXPECT_EQ(filter->stop(SIGKILL), -1);

    // Nothing reads UDP now. Once the killed filter's lease lapsed, its table drops new UDP flows
    // (a QUIC client's, say), while lookups still go out to port 53.
    const FileDescriptor app = datagramSocketIn(network_->name(), "127.0.0.1", 0);
    const FileDescriptor server = datagramSocketIn(network_->name(), otherSite.address, 443);
    ASSERT_TRUE(app && server);
    bool dropped = false;
    for (int attempt = 0; attempt < 600 && !dropped; ++attempt) {
        dropped = !sendDatagram(app.get(), otherSite.address, 443) && errno == EPERM;
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(dropped) << "new datagrams pass unseen after the filter was killed";
    while (waitReadable(server.get(), 200)) ::recv(server.get(), nullptr, 0, MSG_TRUNC);
    EXPECT_FALSE(sendDatagram(app.get(), otherSite.address, 443));
    EXPECT_FALSE(waitReadable(server.get(), 200)) << "a datagram reached the server after the lease lapsed";
    const CommandResult lookup = runCommand(network_->exec("getent hosts " + otherSite.name));
    EXPECT_NE(lookup.output.find(otherSite.address), std::string::npos) << lookup.output;

    // Apps keep fetching the listed name, and the table is looked for, all through the restart,
    // until the stop file appears.
    const std::string stopFile = files_.file("stop-loops");
    const std::string curl = shellQuoted(toolPath("curl")) + " -s --max-time 5 --cacert " +
                             shellQuoted(files_.file("ca.pem")) + " -o /dev/null https://" + listedSite.name + "/" +
                             payloadName;
    const std::string until = "until [ -e " + shellQuoted(stopFile) + " ]; do ";
    WatchedProcess fetches("/bin/sh", {"-c", network_->exec("sh -c " + shellQuoted(until + "if " + curl +
                                                                                   "; then echo PASSED; else echo REFUSED; fi; done; echo END"))});
    WatchedProcess tables("/bin/sh", {"-c", network_->exec("sh -c " + shellQuoted(until +
                                                                                  "nft list table inet tovrin >/dev/null 2>&1 && "
                                                                                  "echo THERE || echo MISSING; done; echo END"))});
    ASSERT_TRUE(fetches.waitFor("REFUSED")) << fetches.text();
    ASSERT_TRUE(tables.waitFor("THERE")) << tables.text();

    filter = startFilter();
    // The new filter's table holds a lease of its own.
    EXPECT_TRUE(sendDatagram(app.get(), otherSite.address, 443)) << std::strerror(errno);
    EXPECT_TRUE(waitReadable(server.get()));
    // Some fetches after the new table took over, decided by the new filter.
    const size_t before = fetches.count("REFUSED");
    EXPECT_TRUE(fetches.waitFor("REFUSED", before + 3)) << fetches.text();
    std::ofstream(stopFile) << "stop\n";
    EXPECT_TRUE(fetches.waitFor("END")) << fetches.text();
    EXPECT_TRUE(tables.waitFor("END")) << tables.text();
    EXPECT_EQ(fetches.count("PASSED"), 0u) << "fetches of the listed name reached the server";
    EXPECT_EQ(tables.count("MISSING"), 0u) << "the namespace was left without a table";
    EXPECT_GT(tables.count("THERE"), 2u);
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();
    EXPECT_NE(filter->text().find("of an earlier run refuses new connections until the filter is ready"),
              std::string::npos)
        << filter->text();
}

TEST_F(LiveFilteringTests, AStoppedFilterResetsTheConnectionsOpenThroughIt) {
    // A server that answers the start of a long download and then holds the connection open.
    const std::string server =
        "import socket, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('" + otherSite.address + "', 8080))\n"
        "s.listen()\n"
        "print('ready', flush=True)\n"
        "c, _ = s.accept()\n"
        "c.recv(4096)\n"
        "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\n' + b'x' * 1000)\n"
        "print('holding', flush=True)\n"
        "time.sleep(120)\n";
    WatchedProcess holder(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", server});
    ASSERT_TRUE(holder.waitFor("ready")) << holder.text();
    auto filter = startFilter();
    WatchedProcess download(toolPath("ip"), {"netns", "exec", network_->name(), toolPath("curl"), "-sS", "-N",
                                             "--max-time", "40", "-o", files_.file("held-download"),
                                             "http://" + otherSite.name + ":8080/"});
    ASSERT_TRUE(holder.waitFor("holding")) << holder.text() << filter->text();

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(filter->pid(), SIGTERM), 0);
    // The app's own socket is reset at once, not left waiting for its time-out.
    EXPECT_TRUE(download.waitFor("Connection reset by peer")) << download.text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10)) << download.text();
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text();  // the stop signal is taken once
}

// Peers that reset connections in the middle of a transfer: a server that takes the start of each
// upload, ends its side and then resets it, and an app that ends its side after its request and
// resets its download while the filter still writes to it. Writing into a socket reset after its
// peer's end raises SIGPIPE, which must end only that connection: the filter stays up and serves
// the next one.
TEST_F(LiveFilteringTests, PeersThatResetTransfersEndOnlyTheirOwnConnections) {
    const std::string server =
        "import socket, struct, threading, time\n"
        "def serve(port, handle):\n"
        "    s = socket.socket()\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "    s.bind(('" + otherSite.address + "', port))\n"
        "    s.listen(64)\n"
        "    while True:\n"
        "        c, _ = s.accept()\n"
        "        handle(c)\n"
        "def resetUpload(c):\n"
        "    c.recv(65536)\n"
        "    c.shutdown(socket.SHUT_WR)\n"
        "    time.sleep(0.05)\n"
        "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "    c.close()\n"
        "def sendDownload(c):\n"
        "    c.recv(65536)\n"
        "    try:\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\n\\r\\n' + b'x' * 8000000)\n"
        "    except OSError:\n"
        "        pass\n"
        "    c.close()\n"
        "threading.Thread(target=serve, args=(8080, resetUpload), daemon=True).start()\n"
        "threading.Thread(target=serve, args=(8081, sendDownload), daemon=True).start()\n"
        "print('ready', flush=True)\n"
        "threading.Event().wait()\n";
    WatchedProcess servers(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", server});
    ASSERT_TRUE(servers.waitFor("ready")) << servers.text();
    auto filter = startFilter();
    // Each upload runs until the server's reset reaches the app; each download is reset by the app
    // once it read a little. The request names the host, so the filter lets each pass at once and
    // splices the rest.
    const std::string clients =
        "import socket, struct\n"
        "request = b'POST / HTTP/1.1\\r\\nHost: " + otherSite.name + "\\r\\n\\r\\n'\n"
        "ended = 0\n"
        "for attempt in range(30):\n"
        "    for port, upload in ((8080, True), (8081, False)):\n"
        "        c = socket.create_connection(('" + otherSite.address + "', port), timeout=10)\n"
        "        try:\n"
        "            c.sendall(request)\n"
        "            if not upload:\n"
        "                c.shutdown(socket.SHUT_WR)\n"
        "            if upload:\n"
        "                while True:\n"
        "                    c.sendall(b'y' * 65536)\n"
        "            else:\n"
        "                received = 0\n"
        "                while received < 300000:\n"
        "                    chunk = c.recv(65536)\n"
        "                    if not chunk:\n"
        "                        break\n"
        "                    received += len(chunk)\n"
        "                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "        except OSError:\n"
        "            pass\n"
        "        c.close()\n"
        "        ended += 1\n"
        "print('ended', ended, flush=True)\n";
    WatchedProcess transfers(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", clients});
    EXPECT_TRUE(transfers.waitFor("ended 60")) << transfers.text();

    const Fetch next = fetch(otherSite, toolPath("curl"), 40801);
    EXPECT_EQ(next.exitCode, 0) << lastLines(filter->text());
    EXPECT_TRUE(next.body == payload_) << next.body.size() << " bytes arrived";
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
}

// Earlier connections redirected from an app's port leave the kernel's connection tracking holding
// their translated addresses, so a later connection from that port to another destination reaches
// the listener from another port. The app's socket is still found, by the addresses it connected
// with: the blocked program is refused as itself, never let through as an owner-less flow.
TEST_F(LiveFilteringTests, ABlockedProgramIsRefusedAfterItsSourcePortWasTakenByEarlierRedirectedConnections) {
    auto filter = startFilter();
    warmUp(*filter);
    constexpr uint16_t port = 40811;
    {
        // The earlier connection, from the test itself, to another site; reset at once, so that
        // the app's port is free again while the kernel still tracks the connection.
        const FileDescriptor earlier = socketIn(network_->name(), SOCK_STREAM, "127.0.0.1", port);
        ASSERT_TRUE(earlier);
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(443);
        ::inet_pton(AF_INET, allowedSite.address.c_str(), &destination.sin_addr);
        ASSERT_EQ(::connect(earlier.get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination), 0)
            << std::strerror(errno);
        const linger abort{1, 0};
        ::setsockopt(earlier.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    const Fetch refused = fetch(otherSite, blockedCurl(), port);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.body.empty()) << refused.body.size() << " bytes arrived";
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
    EXPECT_NE(filter->text().find("BLOCK app=" + blockedCurl() + " domain=" + otherSite.name),
              std::string::npos)
        << lastLines(filter->text());
}

// A program that writes and closes at once leaves the kernel a socket no descriptor holds while its
// connection ends; the records of connecting processes still name its owner, so the blocked
// program's uploads never reach the server.
TEST_F(LiveFilteringTests, ABlockedProgramsWriteAndCloseUploadsAreRefused) {
    constexpr uint16_t port = 9100;
    auto server = uploadServer(port);
    ASSERT_TRUE(server->waitFor("ready")) << server->text();
    auto filter = startFilter();
    warmUp(*filter);
    constexpr int uploads = 10;
    // The program lives on after its uploads, as an app that posts telemetry does.
    const std::string upload = "for i in $(seq " + std::to_string(uploads) + "); do exec 3<>/dev/tcp/" +
                               otherSite.address + "/" + std::to_string(port) +
                               " && printf 'telemetry %s' $i >&3; exec 3>&-; done; sleep 2; echo done";
    const CommandResult ran =
        runCommand(network_->exec(shellQuoted(blockedShell()) + " -c " + shellQuoted(upload) + " 2>&1"));
    EXPECT_NE(ran.output.find("done"), std::string::npos) << ran.output;
    // Let the server read what reached it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server->count("got ") - server->count("got 0"), 0u) << server->text();
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
    const std::string blocked = "BLOCK app=" + blockedShell() + " domain=-";
    EXPECT_EQ(filter->count(blocked), static_cast<size_t>(uploads)) << lastLines(filter->text());
}

// Where no process is found for a connection (here: its program wrote, closed and ended before the
// filter looked), the flow counts as one of an unidentified app, which a policy that blocks
// unidentified apps refuses.
TEST_F(LiveFilteringTests, AnOwnerlessUploadIsRefusedUnderAPolicyThatBlocksUnidentifiedApps) {
    constexpr uint16_t port = 9101;
    auto server = uploadServer(port);
    ASSERT_TRUE(server->waitFor("ready")) << server->text();
    std::ofstream(files_.file("configuration.json")) << R"({"BlockedApps": ["com.example.none"]})";
    auto filter = startFilter({"--configuration", files_.file("configuration.json")});
    warmUp(*filter);
    const std::string upload = "exec 3<>/dev/tcp/" + otherSite.address + "/" + std::to_string(port) +
                               " && printf upload >&3; exec 3>&-; echo done";
    // The filter stands still while the program connects (the kernel completes the connection for
    // the listener), writes, closes and ends.
    ASSERT_EQ(::kill(filter->pid(), SIGSTOP), 0);
    const CommandResult ran = runCommand(network_->exec("bash -c " + shellQuoted(upload) + " 2>&1"));
    ASSERT_EQ(::kill(filter->pid(), SIGCONT), 0);
    EXPECT_NE(ran.output.find("done"), std::string::npos) << ran.output;
    EXPECT_TRUE(filter->waitFor("BLOCK unidentified process under the organization's policy"))
        << lastLines(filter->text());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(server->count("got ") - server->count("got 0"), 0u) << server->text();
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
}

// A QUIC version 1 client Initial whose ClientHello names `host`, padded to the 1200 bytes a
// client's first datagram carries.
Bytes quicInitialNaming(const std::string& host) {
    ByteWriter extensions;
    extensions.u16(0).u16(static_cast<unsigned>(host.size() + 5)).u16(static_cast<unsigned>(host.size() + 3));
    extensions.u8(0).u16(static_cast<unsigned>(host.size())).text(host);
    ByteWriter body;
    body.u16(0x0303).zeros(32).u8(0).u16(2).u16(0x1301).u8(1).u8(0);
    body.u16(static_cast<unsigned>(extensions.bytes.size())).raw(extensions.bytes);
    ByteWriter message;
    message.u8(1).u24(static_cast<unsigned>(body.bytes.size())).raw(body.bytes);
    InitialPacket packet;
    packet.payload = cryptoFrame(0, message.bytes);
    // PADDING frames: a client's Initial travels in a datagram of at least 1200 bytes, and a
    // server (and so the filter) reads none in a shorter one.
    packet.payload.resize(1200, 0);
    return packet.protect();
}

// One program sends a datagram from each of 17,500 ports, more than the UDP flow table holds; a QUIC
// Initial naming a listed host that another program sends then is still decided, and the
// kernel drops what follows on its flow.
TEST_F(LiveFilteringTests, AFloodOfUDPFlowsLeavesAQUICInitialForAListedNameDecided) {
    auto filter = startFilter();
    const FileDescriptor server = datagramSocketIn(network_->name(), listedSite.address, 443);
    ASSERT_TRUE(server);
    // Paced so that the filter reads every datagram rather than its socket dropping a burst.
    const std::string flood =
        "import socket, time\n"
        "for port in range(20000, 37500):\n"
        "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    s.bind(('127.0.0.1', port))\n"
        "    s.sendto(b'x', ('" + otherSite.address + "', 9999))\n"
        "    s.close()\n"
        "    if port % 8 == 0: time.sleep(0.002)\n"
        "print('flooded', flush=True)\n";
    WatchedProcess flooder(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", flood});
    ASSERT_TRUE(flooder.waitFor("flooded")) << flooder.text();
    EXPECT_TRUE(filter->waitFor("its share of UDP flows")) << filter->text().substr(0, 4000);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last datagrams of the flood are read

    const FileDescriptor app = datagramSocketIn(network_->name(), "127.0.0.1", 0);
    ASSERT_TRUE(app);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(443);
    ::inet_pton(AF_INET, listedSite.address.c_str(), &destination.sin_addr);
    ASSERT_EQ(::connect(app.get(), reinterpret_cast<sockaddr*>(&destination), sizeof destination), 0);
    const Bytes initial = quicInitialNaming(listedSite.name);
    ASSERT_EQ(::send(app.get(), initial.data(), initial.size(), 0), static_cast<ssize_t>(initial.size()));
    // The flow is never passed unseen: it is decided by its name and blocked or, where the flood
    // still holds the places of the table or a share while its owners are being looked up (a
    // loaded machine), it is dropped without being followed. Either way the kernel drops what the app sends next.
    bool dropped = false;
    for (int attempt = 0; attempt < 200 && !dropped; ++attempt) {
        dropped = ::send(app.get(), initial.data(), initial.size(), 0) < 0 && errno == EPERM;
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dropped) << lastLines(filter->text());
    const std::string decided = "domain=" + listedSite.name + " via=quic";
    const std::string text = filter->text();
    if (const size_t at = text.find(decided); at != std::string::npos) {
        const size_t line = text.rfind('\n', at);
        EXPECT_NE(text.substr(line + 1, at - line - 1).find("BLOCK app="), std::string::npos)
            << text.substr(line + 1, 200);
    } else {
        EXPECT_NE(text.find("new flows are dropped"), std::string::npos)
            << text.substr(0, 4000);
    }
    EXPECT_EQ(filter->stop(SIGTERM), 0) << filter->text().substr(0, 4000);
}

std::string hexOf(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// A server that answers a ClientHello with a HelloRetryRequest, as a TLS 1.3 server that wants
// another key share does, and an app that offers the name of an unlisted site first and names a
// listed one in its second ClientHello: the live host shows the filter the server's answer, and the
// second ClientHello is read and refused before it reaches the server.
TEST_F(LiveFilteringTests, ASecondClientHelloAfterARetryIsReadBeforeItReachesTheServer) {
    const std::string server =
        "import socket\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('" +
        otherSite.address +
        "', 8443))\n"
        "s.listen()\n"
        "print('ready', flush=True)\n"
        "c, _ = s.accept()\n"
        "first = c.recv(65536)\n"
        "print('first hello', len(first), flush=True)\n"
        "c.sendall(bytes.fromhex('" +
        hexOf(test::helloRetryRequest()) +
        "'))\n"
        "try:\n"
        "    print('then', len(c.recv(65536)), 'bytes', flush=True)\n"
        "except ConnectionResetError:\n"
        "    print('then reset', flush=True)\n";
    WatchedProcess retrying(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", server});
    ASSERT_TRUE(retrying.waitFor("ready")) << retrying.text();
    auto filter = startFilter();
    const std::string app =
        "import socket\n"
        "c = socket.create_connection(('" +
        otherSite.address +
        "', 8443))\n"
        "c.sendall(bytes.fromhex('" +
        hexOf(test::tlsRecord(test::clientHelloNaming(otherSite.name))) +
        "'))\n"
        "answer = c.recv(65536)\n"
        "print('answer', answer[:6].hex(), flush=True)\n"
        "c.sendall(bytes.fromhex('" +
        hexOf(test::join(
            {test::changeCipherSpec(), test::tlsRecord(test::clientHelloNaming(listedSite.name))})) +
        "'))\n"
        "try:\n"
        "    print('after', len(c.recv(65536)), flush=True)\n"
        "except ConnectionResetError:\n"
        "    print('reset', flush=True)\n";
    WatchedProcess client(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", app});
    // The retry reached the app: its first bytes are the HelloRetryRequest's record header.
    EXPECT_TRUE(client.waitFor("answer 160303")) << client.text() << lastLines(filter->text());
    EXPECT_TRUE(client.waitFor("reset")) << client.text() << lastLines(filter->text());
    // The server saw its connection end (or reset) without a byte of the second ClientHello.
    ASSERT_TRUE(retrying.waitFor("then ")) << retrying.text();
    EXPECT_TRUE(retrying.text().find("then reset") != std::string::npos ||
                retrying.text().find("then 0 bytes") != std::string::npos)
        << retrying.text();
    EXPECT_TRUE(
        filter->waitFor("domain=" + listedSite.name + " via=tls addr=" + otherSite.address + " port=8443"))
        << lastLines(filter->text());
    const std::string text = filter->text();
    const size_t decided = text.find("domain=" + listedSite.name + " via=tls");
    ASSERT_NE(decided, std::string::npos);
    const size_t line = text.rfind('\n', decided);
    EXPECT_NE(text.substr(line + 1, decided - line - 1).find("BLOCK app="), std::string::npos)
        << text.substr(line + 1, 200);
    EXPECT_EQ(text.find("domain=" + otherSite.name + " via=tls addr=" + otherSite.address + " port=8443"),
              std::string::npos)
        << lastLines(text);
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());
}

// A TLS flow allowed on its ClientHello is watched until the server answers, and recorded when the
// watch ends. Connections that end by a reset before any answer: the app resets its own after the
// server read its ClientHello; the server resets its side after reading it; the app resets one
// whose ClientHello it sent only half of, which the filter held, so that none of its bytes reached
// the server. The first two reached their server and are recorded once each, with the bytes they
// carried; the third moved nothing and is recorded nowhere. A fourth, reset by the app after the
// server's answer ended the watch, is recorded once too, by that answer. A fifth app sends more
// after its ClientHello than the filter looks at while it waits (early data past the window of a
// second ClientHello, which passes unseen) and ends its side: it is decided then, by its name.
TEST_F(LiveFilteringTests, AWatchedConnectionResetBeforeTheServerAnswersIsRecordedOnce) {
    struct Case {
        uint16_t port;
        std::string name;
        // "app": the app resets; "server": the server does; "half": half a ClientHello; "answered":
        // the server answers, then the app resets; "early": the app sends early data past the
        // window and ends its side, then resets.
        const char* mode;
    };
    const std::vector<Case> cases{{8445, "held-half.test", "half"},
                                  {8443, "reset-by-app.test", "app"},
                                  {8444, "reset-by-server.test", "server"},
                                  {8446, "answered.test", "answered"},
                                  {8447, "early-data.test", "early"}};
    const Bytes serverHello = test::serverHello();
    // Early data records of 16,373 bytes each, the app's script makes them.
    constexpr int64_t earlyRecord = 5 + 0x3FF0;
    constexpr int64_t earlyRecords = TLSClientHelloParser::maxStreamSize / earlyRecord + 1;
    const auto helloSize = [](const Case& each) {
        return static_cast<int64_t>(test::tlsRecord(test::clientHelloNaming(each.name)).size());
    };
    // What the app sends before it resets or ends its side.
    const auto sentSize = [&](const Case& each) {
        return helloSize(each) + (std::string(each.mode) == "early" ? earlyRecords * earlyRecord : 0);
    };

    // Each port reads what its client sends and, but for the last, never answers it.
    std::string server =
        "import socket, struct, threading\n"
        "def serve(port, mode, size):\n"
        "    s = socket.socket()\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "    s.bind(('" + otherSite.address + "', port))\n"
        "    s.listen()\n"
        "    ready.release()\n"
        "    c, _ = s.accept()\n"
        "    print('accepted', port, flush=True)\n"
        "    got = b''\n"
        "    try:\n"
        "        while mode != 'half' and len(got) < size:\n"
        "            chunk = c.recv(65536)\n"
        "            if not chunk: break\n"
        "            got += chunk\n"
        "        print('got', port, len(got), flush=True)\n"
        "        if mode == 'server':\n"
        "            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "            c.close()\n"
        "            return\n"
        "        if mode == 'answered':\n"
        "            c.sendall(bytes.fromhex('" + hexOf(serverHello) + "'))\n"
        "        print('then', port, len(c.recv(65536)), flush=True)\n"
        "    except ConnectionResetError:\n"
        "        print('reset', port, flush=True)\n"
        "ready = threading.Semaphore(0)\n"
        "threads = []\n";
    for (const Case& each : cases) {
        server += "threads.append(threading.Thread(target=serve, args=(" + std::to_string(each.port) + ", '" +
                  each.mode + "', " + std::to_string(sentSize(each)) + ")))\n";
    }
    server +=
        "for t in threads: t.start()\n"
        "for t in threads: ready.acquire()\n"
        "print('ready', flush=True)\n"
        "for t in threads: t.join()\n";
    WatchedProcess servers(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", server});
    ASSERT_TRUE(servers.waitFor("ready")) << servers.text();
    auto filter = startFilter();

    for (const Case& each : cases) {
        const std::string port = std::to_string(each.port);
        Bytes hello = test::tlsRecord(test::clientHelloNaming(each.name));
        if (std::string(each.mode) == "half") hello.resize(hello.size() / 2);
        // The app resets its connection once the test creates this file.
        const std::string go = files_.file("go-" + port);
        const std::string app =
            "import os, socket, struct, time\n"
            "c = socket.create_connection(('" + otherSite.address + "', " + port + "))\n"
            "c.sendall(bytes.fromhex('" + hexOf(hello) + "'))\n"
            "if '" + each.mode + "' == 'server':\n"
            "    try:\n"
            "        print('after', len(c.recv(65536)), flush=True)\n"
            "    except ConnectionResetError:\n"
            "        print('reset', flush=True)\n"
            "else:\n"
            "    if '" + each.mode + "' == 'answered':\n"
            "        print('answer', len(c.recv(65536)), flush=True)\n"
            "    if '" + each.mode + "' == 'early':\n"
            "        c.sendall((b'\\x17\\x03\\x03\\x3f\\xf0' + bytes(0x3ff0)) * " + std::to_string(earlyRecords) +
            ")\n"
            "        c.shutdown(socket.SHUT_WR)\n"
            "    while not os.path.exists('" + go + "'): time.sleep(0.02)\n"
            "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
            "    c.close()\n"
            "    print('reset', flush=True)\n";
        WatchedProcess client(toolPath("ip"), {"netns", "exec", network_->name(), "python3", "-c", app});
        // The server has the connection, and the whole ClientHello but for the held half.
        if (std::string(each.mode) == "half") {
            ASSERT_TRUE(servers.waitFor("accepted " + port)) << servers.text() << lastLines(filter->text());
        } else {
            ASSERT_TRUE(servers.waitFor("got " + port + " " + std::to_string(sentSize(each))))
                << servers.text() << lastLines(filter->text());
        }
        // Decided at the end of the app's side, before its reset.
        if (std::string(each.mode) == "early") {
            EXPECT_TRUE(filter->waitFor("domain=" + each.name + " via=tls addr="))
                << lastLines(filter->text());
        }
        if (std::string(each.mode) == "answered") {
            ASSERT_TRUE(client.waitFor("answer " + std::to_string(serverHello.size())))
                << client.text() << lastLines(filter->text());
        }
        std::ofstream(go) << "go\n";
        EXPECT_TRUE(client.waitFor("reset")) << each.mode << ": " << client.text();
        // The reset went on to the other side: the filter closed the connection. (The server of
        // the app that ended its side ended its own.)
        if (std::string(each.mode) != "server" && std::string(each.mode) != "early") {
            EXPECT_TRUE(servers.waitFor("reset " + port)) << servers.text() << lastLines(filter->text());
        }
    }
    for (const Case& each : cases) {
        if (std::string(each.mode) == "half") continue;
        EXPECT_TRUE(filter->waitFor("domain=" + each.name + " via=tls addr=" + otherSite.address +
                                    " port=" + std::to_string(each.port)))
            << each.mode << ": " << lastLines(filter->text());
    }
    EXPECT_EQ(filter->stop(SIGTERM), 0) << lastLines(filter->text());

    // One verdict line for each connection that reached its server, none for the other.
    const std::string text = filter->text();
    for (const Case& each : cases) {
        const std::string decided = "addr=" + otherSite.address + " port=" + std::to_string(each.port);
        const bool reached = std::string(each.mode) != "half";
        EXPECT_EQ(filter->count(decided), reached ? 1u : 0u) << each.mode << ": " << lastLines(text);
        if (const size_t at = text.find(decided); reached && at != std::string::npos) {
            const size_t line = text.rfind('\n', at) + 1;
            EXPECT_NE(text.substr(line, at - line).find("allow app="), std::string::npos)
                << text.substr(line, at - line);
        }
    }

    // The history, read by SQLite: one allowed flow for each name, with the bytes it carried.
    std::map<std::string, HistoryRow> byHost;
    for (const auto& [key, row] : history((fs::path(state()) / "traffic.sqlite").string())) {
        HistoryRow& sum = byHost[key.first];
        std::get<0>(sum) += std::get<0>(row);
        std::get<1>(sum) += std::get<1>(row);
        std::get<2>(sum) += std::get<2>(row);
        std::get<3>(sum) += std::get<3>(row);
    }
    EXPECT_EQ(byHost[cases[1].name], (HistoryRow{0, helloSize(cases[1]), 1, 0}));
    EXPECT_EQ(byHost[cases[2].name], (HistoryRow{0, helloSize(cases[2]), 1, 0}));
    EXPECT_EQ(byHost[cases[3].name],
              (HistoryRow{static_cast<int64_t>(serverHello.size()), helloSize(cases[3]), 1, 0}));
    EXPECT_EQ(byHost[cases[4].name], (HistoryRow{0, sentSize(cases[4]), 1, 0}));
    EXPECT_EQ(byHost.count(otherSite.address), 0u) << "the half-sent ClientHello's flow was recorded by address";
    EXPECT_EQ(byHost.count(cases[0].name), 0u);
}

}  // namespace
}  // namespace tovrin::test
