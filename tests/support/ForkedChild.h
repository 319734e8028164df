#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrin::test {

// A forked child, killed and reaped when the value goes, and killed by the kernel should the test
// process die first.
class Child {
  public:
    template <class Body>
    explicit Child(Body&& body) : pid_(::fork()) {
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            body();
            ::_exit(0);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the child to end by itself.
    void join() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Ends and reaps it: its process id is then free for anyone.
    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        join();
    }

  private:
    pid_t pid_;
};

// A byte through a pipe, between the test and a child.
struct Signal {
    int ends[2] = {-1, -1};
    Signal() { (void)!::pipe(ends); }
    ~Signal() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void raise(char byte = 1) const { (void)!::write(ends[1], &byte, 1); }
    // The byte, or 0 when none came within the guard (a child that died, in a broken test).
    char await() const {
        pollfd ready{ends[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&ready, 1, 30000) != 1) return 0;
        return ::read(ends[0], &byte, 1) == 1 ? byte : 0;
    }
};

}  // namespace tovrin::test
