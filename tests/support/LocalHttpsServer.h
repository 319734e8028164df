#pragma once

// A real HTTPS server on loopback (Python's http.server wrapped in TLS), with a certificate from a
// test certificate authority made for it by the openssl tool, and a plain HTTP twin. The server
// process is killed when the value goes away, and ends by itself after two minutes in any case.
// See LocalHttpsServer.py for the paths it serves.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Commands.h"
#include "tests/support/ExternalTools.h"

extern char** environ;

namespace tovrin::test {

class LocalHttpsServer {
  public:
    static bool canRun() { return hasTool("python3") && hasTool("openssl"); }

    LocalHttpsServer() {
        if (!makeCertificates()) return;
        std::filesystem::create_directories(files());
        int output[2];
        if (::pipe(output) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::vector<std::string> arguments = {
            "python3",        script(),    folder_.file("server.pem"), folder_.file("server.key"),
            files().string(), requestLog()};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        FILE* printed = ::fdopen(output[0], "r");
        if (!printed) {
            ::close(output[0]);
            return;
        }
        if (pid_ > 0 && std::fscanf(printed, "%d %d", &httpsPort_, &httpPort_) != 2)
            httpsPort_ = httpPort_ = 0;
        std::fclose(printed);
    }
    ~LocalHttpsServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    bool isRunning() const { return httpsPort_ > 0 && httpPort_ > 0; }
    // The test authority's certificate, for the client to trust.
    std::string certificateAuthority() const { return folder_.file("ca.pem"); }
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }
    std::string http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    // Puts a file where /files/<name> serves it.
    void serve(const std::string& name, const std::string& contents) const {
        std::ofstream(files() / name, std::ios::binary) << contents;
    }
    // The paths requested so far, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> paths;
        std::ifstream log(requestLog());
        for (std::string line; std::getline(log, line);) paths.push_back(line);
        return paths;
    }

  private:
    static std::string script() {
        return std::string(TOVRIN_TEST_DATA_DIR) + "/../support/LocalHttpsServer.py";
    }
    std::filesystem::path files() const { return std::filesystem::path(folder_.file("files")); }
    std::string requestLog() const { return folder_.file("requests.log"); }

    // A certificate authority, and a certificate it signed for 127.0.0.1 and localhost.
    bool makeCertificates() const {
        std::ofstream(folder_.file("server.ext"))
            << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string in = "cd " + shellQuoted(folder_.file("")) + " && ";
        const std::string commands =
            in + "openssl req -x509" + key +
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tovrin Test CA'" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
            " && openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=localhost'" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
            " -extfile server.ext -out server.pem";
        return runCommand("(" + commands + ") >/dev/null 2>&1").status == 0;
    }

    TemporaryDirectory folder_;
    pid_t pid_ = -1;
    int httpsPort_ = 0;
    int httpPort_ = 0;
};

}  // namespace tovrin::test
