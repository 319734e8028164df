/*
 * Runs submitted work on worker threads, and delayed work through a timer thread that arms one
 * timerfd for the earliest due time and moves due timers to the workers' queue. One mutex guards
 * the queue, the timer heap and the stopping flag, and an eventfd wakes the timer thread.
 */
#include "TovrinPlatform/system/LinuxScheduler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "TovrinPlatform/system/Clock.h"

namespace tovrin {

namespace {

double continuousNow() { return Clock::system().continuous(); }

timespec timespecOf(double seconds) {
    const double whole = std::floor(seconds);
    // 12.25 seconds becomes 12 seconds and 250000000 nanoseconds.
    return timespec{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
}

}  // namespace

LinuxScheduler::LinuxScheduler(unsigned workers) {
    timerDescriptor_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    wakeDescriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both descriptors exist before any thread starts; on failure, the one already made is closed
    // and nothing is left running.
    if (timerDescriptor_ < 0 || wakeDescriptor_ < 0) {
        const int error = errno;
        if (timerDescriptor_ >= 0) ::close(timerDescriptor_);
        if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
        throw std::system_error(error, std::generic_category(), "scheduler timer");
    }
    timerThread_ = std::thread([this] { watchTimers(); });
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) workers_.emplace_back([this] { work(); });
}

LinuxScheduler::~LinuxScheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Delayed work not yet moved is dropped, while the workers still drain due_ before they
        // return.
        timers_ = {};
    }
    ready_.notify_all();
    wakeTimerThread();
    timerThread_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(timerDescriptor_);
    ::close(wakeDescriptor_);
}

void LinuxScheduler::start(Work work) {
    {
        std::lock_guard lock(mutex_);
        due_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void LinuxScheduler::runAfter(double seconds, Work work) {
    // A negative, zero, NaN or infinite delay counts as 0, so the work is due at the timer
    // thread's next pass.
    const double due = continuousNow() + (std::isfinite(seconds) && seconds > 0 ? seconds : 0);
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        earliest = timers_.empty() || due < timers_.top().due;
        timers_.push(Timer{due, nextSequence_++, std::move(work)});
    }
    // Only a new earliest timer needs the timerfd rearmed; later ones are picked up when the top
    // one fires.
    if (earliest) wakeTimerThread();
}

void LinuxScheduler::wakeTimerThread() {
    const uint64_t one = 1;
    (void)::write(wakeDescriptor_, &one, sizeof one);
}

void LinuxScheduler::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stopping_ || !due_.empty(); });
        // Waking to an empty queue means stopping, so a worker returns only after the queue is
        // drained.
        if (due_.empty()) return;
        Work next = std::move(due_.front());
        due_.pop_front();
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
    }
}

void LinuxScheduler::watchTimers() {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_) return;
            const double now = continuousNow();
            bool moved = false;
            while (!timers_.empty() && timers_.top().due <= now) {
                // top() is const, which is why work is mutable and can be moved out.
                due_.push_back(std::move(timers_.top().work));
                timers_.pop();
                moved = true;
            }
            itimerspec setting{};
            if (!timers_.empty()) setting.it_value = timespecOf(timers_.top().due);
            // A zero setting disarms the timer; an absolute time already past fires at once.
            timerfd_settime(timerDescriptor_, TFD_TIMER_ABSTIME, &setting, nullptr);
            lock.unlock();
            if (moved) ready_.notify_all();
        }
        pollfd watched[2] = {{timerDescriptor_, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        uint64_t count = 0;
        // Reading drains each counter, so poll does not report the same wake-up again.
        if (watched[0].revents & POLLIN) (void)::read(timerDescriptor_, &count, sizeof count);
        if (watched[1].revents & POLLIN) (void)::read(wakeDescriptor_, &count, sizeof count);
    }
}

}  // namespace tovrin
