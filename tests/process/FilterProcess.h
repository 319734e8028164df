#pragma once
// The built filter process run on a capture, with its standard input, output and error on pipes,
// and the spawning of programs that tests share.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tovrin::test {

// Starts the program at `path` with `arguments`, standard input from `input` (/dev/null when -1)
// and standard output and error into `output` and `error`: its process id, or -1.
inline pid_t spawnProgram(const std::string& path, std::vector<std::string> arguments, int input, int output,
                          int error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input < 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    arguments.insert(arguments.begin(), path);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class FilterProcess {
  public:
    FilterProcess(const std::string& path, std::vector<std::string> arguments) {
        std::array<int, 2> in{}, out{}, err{};
        if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
            ::pipe2(err.data(), O_CLOEXEC) != 0)
            return;
        pid_ = spawnProgram(path, std::move(arguments), in[0], out[1], err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
    }
    ~FilterProcess() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
        if (error_ >= 0) ::close(error_);
    }
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(input_, bytes.data(), bytes.size());
            if (written <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(written));
        }
        return true;
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    // Closes the reading ends of standard output and error, as a terminal that went away or a
    // reader that stopped (`| head`) leaves them: the process's writes to them fail from now on.
    void closeOutputs() {
        for (int* descriptor : {&output_, &error_}) {
            if (*descriptor >= 0) ::close(*descriptor);
            *descriptor = -1;
        }
    }

    // Standard error up to the line holding `text` (all of it when none does): blocks until the
    // process wrote that line or closed its standard error.
    std::string errorUntil(std::string_view text) {
        for (;;) {
            const size_t at = errors_.find(text);
            if (at != std::string::npos && errors_.find('\n', at) != std::string::npos) break;
            if (!readInto(error_, errors_)) break;
        }
        return errors_;
    }

    // Waits for the end of the process: its exit status (-1 when killed by a signal), with the
    // rest of its output and errors read.
    int wait() {
        while (readInto(output_, output)) {
        }
        while (readInto(error_, errors_)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // wait(), except that a process still running after `limit` is killed: -1 then.
    int waitWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool killed = false;
        std::array<pollfd, 2> streams{pollfd{output_, POLLIN, 0}, pollfd{error_, POLLIN, 0}};
        std::array<std::string*, 2> into{&output, &errors_};
        while (streams[0].fd >= 0 || streams[1].fd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int ready = ::poll(streams.data(), streams.size(), killed ? -1 : std::max<int>(0, left.count()));
            if (ready == 0) {
                ::kill(pid_, SIGKILL);
                killed = true;
            }
            for (size_t i = 0; i < streams.size(); ++i) {
                // A stream at its end is left out of the poll from now on.
                if (streams[i].revents != 0 && !readInto(streams[i].fd, *into[i])) streams[i].fd = -1;
            }
        }
        const int status = wait();
        return killed ? -1 : status;
    }

    std::string output;
    const std::string& errors() const { return errors_; }

  private:
    static bool readInto(int descriptor, std::string& into) {
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count <= 0) return false;
        into.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string errors_;
};

}  // namespace tovrin::test
