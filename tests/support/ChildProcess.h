#pragma once

// A real process for tests to look at through /proc, stopped and reaped when the value goes away.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tovrin::test {

class ChildProcess {
  public:
    // Runs the program at path with these arguments. posix_spawn returns once the child runs the
    // program, so /proc already shows it; pid() is -1 when it could not be started.
    ChildProcess(const std::string& path, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), path);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    uint32_t id() const { return static_cast<uint32_t>(pid_); }

    // Kills and reaps the child: its process id is then free.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace tovrin::test
