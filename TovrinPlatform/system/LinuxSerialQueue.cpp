#include "TovrinPlatform/system/LinuxSerialQueue.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tovrin {

LinuxSerialQueue::LinuxSerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), thread_([this, priority] { run(priority); }) {}

LinuxSerialQueue::~LinuxSerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LinuxSerialQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void LinuxSerialQueue::run(Priority priority) {
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    if (priority == Priority::utility) {
        // A thread's own nice value; raising it needs no privilege. A process that already runs
        // nicer keeps its value, and a failure leaves the value as it was.
        const auto thread = static_cast<id_t>(syscall(SYS_gettid));
        errno = 0;
        const int current = getpriority(PRIO_PROCESS, thread);
        if (errno == 0 && current < utilityNice) (void)setpriority(PRIO_PROCESS, thread, utilityNice);
    }
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;  // stopping, and everything submitted has run
        Work next = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        next();
        next = nullptr;  // release what it captured before taking the lock again
        lock.lock();
    }
}

}  // namespace tovrin
