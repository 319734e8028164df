#include "TovrinPlatform/control/ControlSocketListener.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlOutbox.h"
#include "TovrinPlatform/control/ControlPeerProcess.h"
#include "TovrinPlatform/control/ControlWire.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C libraries do not name it yet
#endif

namespace tovrin {

namespace {

constexpr uint64_t listenerSerial = 0;
constexpr uint64_t mailboxSerial = 1;
// Marks the event of a connection's peer process (its pidfd) rather than of its socket.
constexpr uint64_t peerProcessTag = uint64_t{1} << 63;
constexpr size_t readChunk = 64 * 1024;
// Requests up to a read's size are bounded by the connections' number; longer ones by the budget.
constexpr size_t budgetedRequest = readChunk;
constexpr double acceptRestSeconds = 1;

// Tells a client refused when it connected why, as far as its socket takes it at once; nothing of
// the peer is read.
void refuse(int socket, ControlWire::CloseReason reason) {
    const std::string closing = ControlWire::closing(reason);
    (void)!::send(socket, closing.data(), closing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A pidfd of the peer. The socket's own (SO_PEERPIDFD) names the very process that connected; on
// older kernels the process id is opened instead, which the later check confirms.
int peerPidfd(int socket, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
    const long opened = syscall(SYS_pidfd_open, pid, 0);
    return opened >= 0 ? static_cast<int>(opened) : -1;
}

// What one read of a connection gave: bytes and the process that sent them. The kernel never
// hands out the bytes of two senders in one read.
struct Received {
    ssize_t count = -1;  // as recv's
    int error = 0;
    std::optional<pid_t> sender;  // none when the kernel named none, or the bytes came with more
};

Received receiveWithSender(int descriptor, std::span<uint8_t> into) {
    iovec vector{into.data(), into.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    Received received;
    received.count = ::recvmsg(descriptor, &message, MSG_CMSG_CLOEXEC);
    received.error = received.count < 0 ? errno : 0;
    bool extra = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            received.sender = credentials.pid;
        } else {
            // Descriptors passed along (a client never sends any): closed here, never used.
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
            extra = true;
        }
    }
    if (extra) received.sender.reset();
    return received;
}

}  // namespace

// Work handed to the loop thread from other threads; it runs only on the loop, so it may use the
// listener freely. Once the listener stops, posted work is dropped unrun.
class ControlSocketListener::Mailbox {
  public:
    explicit Mailbox(FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

    int descriptor() const { return descriptor_.get(); }

    void post(Work work) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        work_.push_back(std::move(work));
        if (work_.size() == 1) {
            const uint64_t one = 1;
            (void)!::write(descriptor_.get(), &one, sizeof one);
        }
    }

    std::deque<Work> take() {
        uint64_t count = 0;
        (void)!::read(descriptor_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(work_, {});
    }

    void close() {
        std::deque<Work> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(work_);
    }

  private:
    const FileDescriptor descriptor_;
    std::mutex mutex_;
    std::deque<Work> work_;
    bool closed_ = false;
};

struct ControlSocketListener::Connection {
    Connection(ControlSocketListener& owner, FileDescriptor descriptor, uint64_t serial, ControlPeer peer,
               FileDescriptor pidfd, ControlConnectionPlaces::Place place)
        : owner(owner),
          mailbox(owner.mailbox_),
          descriptor(std::move(descriptor)),
          serial(serial),
          peer(peer),
          pidfd(std::move(pidfd)),
          unansweredLimit(owner.limits_.unansweredRequests),
          share(owner.replyShares_.of(peer.uid)),
          place(place) {}

    // Sends a reply from any thread. Counted and written under one hold of the lock, so that the
    // loop never sees every reply counted and none waiting while the last one is not yet written.
    void reply(std::string frame) {
        bool wakeReader = false;
        bool wakeLoop = false;
        bool answered = false;
        {
            std::lock_guard lock(output);
            if (closed) return;
            wakeReader = unanswered-- == unansweredLimit;
            const size_t queued = outbox.write(descriptor.get(), frame, broken);
            if (queued > 0) {
                // The request counts for its user until the outbox is written.
                share->addBytes(queued);
                ++requestsInOutbox;
            } else {
                answered = true;  // written, or gone with a broken socket
            }
            // A client that ended its requests is closed after its last reply.
            wakeLoop = queued > 0 || broken || (inputEnded && unanswered == 0);
        }
        if (answered) share->release(1, 0);
        if (wakeReader) readable.notify_one();
        if (wakeLoop) tellLoop();
    }

    // Sends the greeting, before any reply.
    void greet() {
        bool wakeLoop = false;
        {
            std::lock_guard lock(output);
            if (closed) return;
            const size_t queued = outbox.write(descriptor.get(), ControlWire::greeting(), broken);
            share->addBytes(queued);
            wakeLoop = queued > 0 || broken;
        }
        if (wakeLoop) tellLoop();
    }

    // Asks the loop to look at this connection again: to write, or to close it.
    void tellLoop() {
        mailbox->post([&owner = owner, serial = serial] { owner.refresh(serial); });
    }

    bool hasOutput() const { return outbox.hasOutput(); }

    ControlSocketListener& owner;  // used only by work posted to the loop, which outlives none of it
    const std::shared_ptr<Mailbox> mailbox;
    const FileDescriptor descriptor;
    const uint64_t serial;
    const ControlPeer peer;
    const FileDescriptor pidfd;  // the peer process, for the connection's life
    const size_t unansweredLimit;
    const std::shared_ptr<ControlReplyShares::Share> share;  // its user's, with its other connections

    // The loop thread's own.
    ControlConnectionPlaces::Place place;
    bool registered = false;  // with epoll, from admission until closed
    uint32_t interest = 0;
    bool watchingStall = false;

    // Set before the connection's thread starts, then used only there.
    std::unique_ptr<ControlSession> session;
    std::optional<ControlPeerProcess> process;  // the checked process, held since its check

    std::mutex output;
    std::condition_variable readable;  // the thread may read again, or must end
    bool closed = false;
    bool broken = false;
    bool inputEnded = false;  // the client sent all it will send, and waits for its replies
    // Why the connection's thread ends it, told to the client when its socket takes it.
    std::optional<ControlWire::CloseReason> reason;
    ControlOutbox outbox;
    size_t unanswered = 0;             // requests handled and not yet replied to
    size_t requestsInOutbox = 0;       // requests replied to whose replies wait in the outbox
    std::atomic<bool> ending = false;  // closed or broken: the thread stops waiting for room

    // Set by the connection's thread, read by the loop's time-outs.
    std::atomic<uint64_t> frame = 0;            // requests begun so far, the unfinished one included
    std::atomic<uint64_t> announced = 0;        // the unfinished request's length, once known
    std::atomic<bool> partialRequest = false;   // a request has begun and not yet ended
    std::atomic<bool> waitingForRoom = false;   // requests may wait for the connection's or user's room
    std::atomic<bool> watchingRequest = false;  // a time-out is under way
};

ControlSocketListener::ControlSocketListener(std::filesystem::path path, Parts parts, Limits limits,
                                             FileDescriptor listenDescriptor, FileDescriptor pollDescriptor,
                                             FileDescriptor wakeDescriptor, dev_t device, ino_t inode,
                                             std::shared_ptr<ControlPeerExecWatch> execWatch)
    : path_(std::move(path)),
      parts_(parts),
      limits_(limits),
      listenDescriptor_(std::move(listenDescriptor)),
      pollDescriptor_(std::move(pollDescriptor)),
      mailbox_(std::make_shared<Mailbox>(std::move(wakeDescriptor))),
      device_(device),
      inode_(inode),
      execWatch_(std::move(execWatch)),
      places_({limits.connections, limits.administratorPlaces, limits.connectionsPerUser, limits.connectionsUnderCheck,
               limits.connectionsUnderCheckPerUser}),
      nextSerial_(mailboxSerial + 1),
      requestBudget_(limits.partialRequestBudget, limits.partialRequestsPerUser),
      replyShares_({limits.requestsPerUser, limits.replyBytesPerUser}) {
    epoll_event listening{EPOLLIN, {.u64 = listenerSerial}};
    epoll_event wake{EPOLLIN, {.u64 = mailboxSerial}};
    ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_ADD, listenDescriptor_.get(), &listening);
    ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_ADD, mailbox_->descriptor(), &wake);
    loop_ = std::thread([this] { run(); });
}

ControlSocketListener::~ControlSocketListener() {
    mailbox_->post([this] { stopping_ = true; });
    loop_.join();
    mailbox_->close();
    listenDescriptor_.reset();
    // Remove the socket unless another listener has since taken the path.
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    while (!connections_.empty()) close(connections_.begin()->second);
    {
        std::unique_lock lock(workMutex_);
        workDone_.wait(lock, [this] { return workUnderWay_ == 0; });
    }
    pollDescriptor_.reset();
}

void ControlSocketListener::beginWork() {
    std::lock_guard lock(workMutex_);
    ++workUnderWay_;
}

void ControlSocketListener::endWork() {
    std::lock_guard lock(workMutex_);
    if (--workUnderWay_ == 0) workDone_.notify_all();
}

void ControlSocketListener::run() {
    pthread_setname_np(pthread_self(), "tovrin-control");
    std::array<epoll_event, 64> events;
    while (!stopping_) {
        const int count =
            ::epoll_wait(pollDescriptor_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) continue;  // interrupted
        for (int i = 0; i < count && !stopping_; ++i) {
            const uint64_t serial = events[static_cast<size_t>(i)].data.u64;
            if (serial == listenerSerial) {
                acceptSome();
            } else if (serial == mailboxSerial) {
                for (Work& work : mailbox_->take()) work();
            } else if (serial & peerProcessTag) {
                // The checked process ended: no later process, whatever its id, speaks for it.
                if (auto connection = find(serial & ~peerProcessTag)) close(connection);
            } else if (auto connection = find(serial)) {
                const uint32_t happened = events[static_cast<size_t>(i)].events;
                // Hung up both ways, or failed: no reply can reach the client any more.
                if (happened & (EPOLLHUP | EPOLLERR)) {
                    close(connection);
                } else if (happened & EPOLLOUT) {
                    flush(connection);
                }
            }
        }
    }
}

std::shared_ptr<ControlSocketListener::Connection> ControlSocketListener::find(uint64_t serial) const {
    const auto found = connections_.find(serial);
    return found == connections_.end() ? nullptr : found->second;
}

// A bounded number at a time: clients that connect again as soon as they are refused may keep the
// queue from ever emptying, and the loop still turns to the checks that ended, so that the
// connections they admit are served. A user at its share is refused before anything of its peer
// is looked up, at the cost of the refusal alone.
void ControlSocketListener::acceptSome() {
    for (size_t accepted = 0; accepted < limits_.acceptsPerTurn; ++accepted) {
        // Blocking: the connection's thread waits in its reads; every write says not to wait.
        FileDescriptor descriptor(::accept4(listenDescriptor_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!descriptor) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
            return;  // none waiting
        }
        if (!execWatch_) {
            refuse(descriptor.get(), ControlWire::CloseReason::unconfirmable);
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(descriptor.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.pid <= 0) {
            continue;
        }
        const auto place = places_.take(credentials.uid);
        if (const auto* refused = std::get_if<ControlWire::CloseReason>(&place)) {
            refuse(descriptor.get(), *refused);
            continue;
        }
        const auto taken = std::get<ControlConnectionPlaces::Place>(place);
        FileDescriptor pidfd(peerPidfd(descriptor.get(), credentials.pid));
        if (!pidfd) {
            places_.give(credentials.uid, taken);
            continue;
        }
        const ControlPeer peer{credentials.uid, credentials.pid, -1};
        auto connection = std::make_shared<Connection>(*this, std::move(descriptor), nextSerial_++, peer,
                                                       std::move(pidfd), taken);
        connections_.emplace(connection->serial, connection);
        openConnections_.store(connections_.size());
        queueCheck(connection);
    }
}

void ControlSocketListener::queueCheck(const std::shared_ptr<Connection>& connection) {
    auto& waiting = waitingChecks_[connection->peer.uid];
    if (waiting.empty() && !usersUnderCheck_.contains(connection->peer.uid)) {
        checkTurns_.push_back(connection->peer.uid);
    }
    waiting.push_back(connection);
    startChecks();
}

// Starts the waiting checks that may start: the users take turns in the order they came, and a
// user whose check is under way waits for it to end before its next one starts.
void ControlSocketListener::startChecks() {
    while (usersUnderCheck_.size() < limits_.concurrentChecks && !checkTurns_.empty()) {
        const uint32_t user = checkTurns_.front();
        checkTurns_.pop_front();
        auto waiting = waitingChecks_.find(user);
        std::shared_ptr<Connection> connection = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty()) waitingChecks_.erase(waiting);
        // A client that left while it waited costs no check.
        if (find(connection->serial) != connection) {
            if (waitingChecks_.contains(user)) checkTurns_.push_back(user);
            continue;
        }
        usersUnderCheck_.insert(user);
        beginWork();
        parts_.work.start([this, connection]() mutable {
            check(connection);
            connection.reset();
            endWork();
        });
    }
}

// Out of descriptors or memory, the waiting client stays in the backlog and keeps the socket
// readable; accepting rests a while instead of spinning on it.
void ControlSocketListener::pauseAccepting() {
    epoll_event resting{0, {.u64 = listenerSerial}};
    ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_MOD, listenDescriptor_.get(), &resting);
    parts_.timers.runAfter(acceptRestSeconds, [mailbox = std::weak_ptr<Mailbox>(mailbox_), this] {
        if (const auto alive = mailbox.lock()) {
            alive->post([this] {
                epoll_event listening{EPOLLIN, {.u64 = listenerSerial}};
                ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_MOD, listenDescriptor_.get(), &listening);
            });
        }
    });
}

// On a worker: the peer's process is held (in the filter's namespaces) with the image it runs,
// its program is checked, and afterwards it still runs that image under the same user: an image
// that changed meanwhile may not be the one the checker saw.
void ControlSocketListener::check(const std::shared_ptr<Connection>& connection) {
    ControlPeer peer = connection->peer;
    peer.pidfd = connection->pidfd.get();
    std::optional<ControlPeerProcess> process = ControlPeerProcess::hold(peer.pid, peer.pidfd, *execWatch_);
    bool admitted = false;
    try {
        admitted = process && parts_.checker.admits(peer);
    } catch (...) {
        admitted = false;
    }
    // Read through the process's own folder, so neither describes a newer process; and no exec
    // counted since it was held, so the same program as the one checked.
    admitted = admitted && process->effectiveUserID() == peer.uid && process->runsHeldImage() &&
               process->image() == process->heldImage();
    peer.pidfd = -1;
    std::unique_ptr<ControlSession> session;
    if (admitted) {
        try {
            session = parts_.service.open(peer);
        } catch (...) {
            session = nullptr;
        }
    }
    mailbox_->post([this, connection, session = std::move(session), process = std::move(process)]() mutable {
        // The user's next check may start.
        usersUnderCheck_.erase(connection->peer.uid);
        if (waitingChecks_.contains(connection->peer.uid)) checkTurns_.push_back(connection->peer.uid);
        startChecks();
        admit(connection, std::move(session), std::move(process));
    });
}

void ControlSocketListener::admit(const std::shared_ptr<Connection>& connection,
                                  std::unique_ptr<ControlSession> session,
                                  std::optional<ControlPeerProcess> process) {
    if (find(connection->serial) != connection) return;
    if (!session || !process) return close(connection);
    // A kept place is an administrator's; anyone else's connection that took one gives it back.
    if (!places_.settle(connection->peer.uid, connection->place, session->isAdministrator())) {
        return close(connection, ControlWire::CloseReason::connections);
    }
    connection->session = std::move(session);
    connection->process = std::move(process);
    // Registered for hang-ups and errors (always reported) and, while a reply waits, for writing;
    // its peer process for its end.
    epoll_event interest{0, {.u64 = connection->serial}};
    epoll_event peerEnds{EPOLLIN, {.u64 = connection->serial | peerProcessTag}};
    if (::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_ADD, connection->descriptor.get(), &interest) != 0) {
        return close(connection);
    }
    connection->registered = true;
    if (::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_ADD, connection->pidfd.get(), &peerEnds) != 0) {
        return close(connection);
    }
    if (std::isfinite(limits_.idleSeconds)) watchIdle(connection, 0);
    beginWork();
    try {
        std::thread([this, held = connection]() mutable {
            pthread_setname_np(pthread_self(), "tovrin-request");
            serve(held);
            held.reset();  // its session goes while the listener still stands, if it goes here
            endWork();           // the last use of the listener: it may be gone right after
        }).detach();
    } catch (const std::system_error&) {
        endWork();
        close(connection);
    }
}

// The connection's own thread, its serial queue: greets the peer, then reads the requests and
// hands each to the session in turn, while the connection and its user may take more. Reading the
// socket where the requests run saves a hand-off between threads on the way of every request
// answered at once.
void ControlSocketListener::serve(const std::shared_ptr<Connection>& connection) {
    ControlFrameReader reader(std::min(connection->session->largestRequest(), ControlWire::maximumBodySize));
    std::array<uint8_t, readChunk> chunk;
    uint64_t taken = 0;   // requests read whole
    size_t reserved = 0;  // of the shared budget, for the large request arriving or handled
    std::optional<ControlWire::CloseReason> reason;
    const uint32_t uid = connection->peer.uid;
    bool serving = greet(*connection);
    while (serving) {
        connection->partialRequest.store(false);
        // Room on the connection (its replies sent, fewer unanswered than its bound), then room
        // in its user's share, which the user's other connections may be holding. Meanwhile the
        // connection is not idle: its requests wait for the filter, not the filter for them.
        connection->waitingForRoom.store(true);
        while (true) {
            {
                std::unique_lock lock(connection->output);
                connection->readable.wait(lock, [&] {
                    return connection->closed || connection->broken ||
                           (connection->unanswered < limits_.unansweredRequests && !connection->hasOutput());
                });
                serving = !connection->closed && !connection->broken;
            }
            if (!serving || connection->share->hasRoom()) break;
            connection->share->waitForRoom(connection->ending);
        }
        connection->waitingForRoom.store(false);
        if (!serving) break;
        if (const auto body = reader.next()) {
            ++taken;
            auto request = ControlWire::decodeRequest(*body);
            // A large request's bytes go before it is handled, as it holds its own copy of them.
            // Short requests that came in one read stay until the next read, rather than the
            // read's rest being moved down once for each of them.
            if (reserved != 0) reader.compact();
            if (!request) {
                reason = ControlWire::CloseReason::notARequest;
                break;
            }
            // Every byte of it was read from the checked process's id: while that process still
            // runs the checked program, the id was its own when they came, and they came from
            // that program. A process that ended or ran another program is not heard again.
            if (!connection->process->runsHeldImage()) break;
            handle(connection, std::move(*request));
            // A large request counts against its user's share until its handling ends, not only
            // while it arrives: what is built of it (a document read, a list) may take more
            // than its bytes, and the user's next one would otherwise be read meanwhile.
            requestBudget_.release(uid, std::exchange(reserved, 0));
            continue;
        }
        if (reader.isOverCap()) {
            reason = ControlWire::CloseReason::requestTooLong;
            break;
        }
        // Every whole request was taken: bytes left over begin one the client has yet to finish.
        // Only a wait here is timed; a wait for the client to read its replies is not its fault.
        const bool midRequest = reader.hasPartialFrame();
        const uint32_t length = reader.partialFrameLength().value_or(0);
        if (length > budgetedRequest && reserved == 0) {
            if (!requestBudget_.reserve(uid, length)) {
                reason = ControlWire::CloseReason::largeRequestsBusy;
                break;
            }
            reserved = length;
        }
        connection->announced.store(length);
        connection->frame.store(taken);
        connection->partialRequest.store(midRequest);
        if (midRequest && !connection->watchingRequest.exchange(true)) watchRequest(connection, taken, 0);
        reader.compact();
        const Received received = receiveWithSender(connection->descriptor.get(), chunk);
        if (received.count > 0) {
            // Sent by another process than the one checked: nothing of it is handled. That the
            // id still names the checked process is confirmed before each request is handled.
            if (received.sender != connection->peer.pid) break;
            reader.append(std::span(chunk.data(), static_cast<size_t>(received.count)));
        } else if (received.count == 0) {
            // The client sent its last request; it may still read the replies to come.
            std::lock_guard lock(connection->output);
            connection->inputEnded = true;
            break;
        } else if (received.error != EINTR) {
            break;
        }
    }
    requestBudget_.release(uid, reserved);
    // Bytes that are not the protocol or not the peer's, a frame over the cap, a failed read or
    // the end of the requests: the loop closes the connection, at once or after its last reply.
    {
        std::lock_guard lock(connection->output);
        if (!connection->inputEnded) connection->broken = true;
        connection->reason = reason;
    }
    connection->tellLoop();
}

// A peer that sent anything before it was greeted is not heard: those bytes may come from a
// program it ran before the one that was checked. False closes the connection.
bool ControlSocketListener::greet(Connection& connection) {
    uint8_t byte = 0;
    const ssize_t waiting = ::recv(connection.descriptor.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (waiting >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    connection.greet();
    return true;
}

void ControlSocketListener::handle(const std::shared_ptr<Connection>& connection, ControlRequest request) {
    {
        std::lock_guard lock(connection->output);
        ++connection->unanswered;
    }
    connection->share->addRequest();
    std::weak_ptr<Connection> weak = connection;
    const uint64_t id = request.id;
    const uint8_t method = request.method;
    ControlReplier replier([weak, id, method](std::optional<std::vector<ControlValue>> values) {
        const auto connection = weak.lock();
        if (!connection) return;
        std::string frame;
        try {
            frame = ControlWire::encode(ControlReply{id, method, std::move(values)});
        } catch (const std::exception&) {
            // Values that do not fit the method, or too many bytes: the client still hears.
            frame = ControlWire::encode(ControlReply{id, method, std::nullopt});
        }
        connection->reply(std::move(frame));
    });
    connection->session->handle(std::move(request), std::move(replier));
}

void ControlSocketListener::flush(const std::shared_ptr<Connection>& connection) {
    bool drained = false;
    size_t sent = 0;
    size_t answered = 0;
    {
        std::lock_guard lock(connection->output);
        if (!connection->closed && !connection->broken && connection->hasOutput()) {
            sent = connection->outbox.flush(connection->descriptor.get(), connection->broken);
            drained = !connection->hasOutput();
            // Their replies are written in full: the requests no longer count for the user.
            if (drained) answered = std::exchange(connection->requestsInOutbox, 0);
        }
    }
    connection->share->release(answered, sent);
    // With its replies sent the connection reads again.
    if (drained) connection->readable.notify_one();
    refresh(connection);
}

void ControlSocketListener::refresh(uint64_t serial) {
    if (auto connection = find(serial)) flush(connection);
}

// Sets the epoll interest from the connection's state; closes a connection that broke, or whose
// client ended its requests and has every reply.
void ControlSocketListener::refresh(const std::shared_ptr<Connection>& connection) {
    if (!connection->registered) return;
    bool writing = false;
    bool finished = false;
    uint64_t written = 0;
    std::optional<ControlWire::CloseReason> reason;
    {
        std::lock_guard lock(connection->output);
        writing = connection->hasOutput();
        finished = connection->broken || (connection->inputEnded && !writing && connection->unanswered == 0);
        written = connection->outbox.written();
        reason = connection->reason;
    }
    if (finished) return close(connection, reason);
    const uint32_t wanted = writing ? EPOLLOUT : 0u;
    if (wanted != connection->interest) {
        connection->interest = wanted;
        epoll_event interest{wanted, {.u64 = connection->serial}};
        ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_MOD, connection->descriptor.get(), &interest);
    }
    if (writing && !connection->watchingStall) watchStall(connection, written);
}

void ControlSocketListener::onLoopAfter(double seconds, Work work) {
    parts_.timers.runAfter(seconds, [mailbox = std::weak_ptr<Mailbox>(mailbox_), work = std::move(work)]() mutable {
        if (const auto alive = mailbox.lock()) alive->post(std::move(work));
    });
}

void ControlSocketListener::watchStall(const std::shared_ptr<Connection>& connection, uint64_t written) {
    connection->watchingStall = true;
    onLoopAfter(limits_.stalledReplySeconds,
                [this, serial = connection->serial, written] { checkStall(serial, written); });
}

void ControlSocketListener::checkStall(uint64_t serial, uint64_t written) {
    const auto connection = find(serial);
    if (!connection) return;
    connection->watchingStall = false;
    bool waiting = false;
    uint64_t now = 0;
    {
        std::lock_guard lock(connection->output);
        waiting = connection->hasOutput();
        now = connection->outbox.written();
    }
    if (!waiting) return;
    // Nothing sent for a whole period: the client stopped reading.
    if (now == written) return close(connection);
    watchStall(connection, now);
}

// The time a request has from its first byte to its last: the grace period, and its length at the
// minimum rate once its length is known.
double ControlSocketListener::requestSeconds(const Connection& connection) const {
    return limits_.stalledRequestSeconds +
           static_cast<double>(connection.announced.load()) / limits_.minimumRequestBytesPerSecond;
}

void ControlSocketListener::watchRequest(const std::shared_ptr<Connection>& connection, uint64_t frame,
                                         double waited) {
    const double allowed = requestSeconds(*connection);
    onLoopAfter(std::max(allowed - waited, 0.0), [this, serial = connection->serial, frame, allowed] {
        checkRequest(serial, frame, allowed);
    });
}

// `waited`: how long the request `frame` has been watched.
void ControlSocketListener::checkRequest(uint64_t serial, uint64_t frame, double waited) {
    const auto connection = find(serial);
    if (!connection) return;
    // The thread starts the next time-out when a request begins again.
    connection->watchingRequest.store(false);
    if (!connection->partialRequest.load()) return;
    if (connection->frame.load() != frame) {
        // A later request began while an earlier one was watched: its time starts now.
        if (!connection->watchingRequest.exchange(true)) watchRequest(connection, connection->frame.load(), 0);
        return;
    }
    const double allowed = requestSeconds(*connection);
    // The request had its time (its length may have come in meanwhile, and with it more time).
    if (waited >= allowed) return close(connection, ControlWire::CloseReason::requestTooSlow);
    if (!connection->watchingRequest.exchange(true)) watchRequest(connection, frame, waited);
}

void ControlSocketListener::watchIdle(const std::shared_ptr<Connection>& connection, uint64_t frame) {
    onLoopAfter(limits_.idleSeconds,
                [this, serial = connection->serial, frame] { checkIdle(serial, frame); });
}

// `frame`: the requests the connection had begun when the idle time-out started.
void ControlSocketListener::checkIdle(uint64_t serial, uint64_t frame) {
    const auto connection = find(serial);
    if (!connection) return;
    const uint64_t now = connection->frame.load();
    bool busy = connection->partialRequest.load() || connection->waitingForRoom.load();
    {
        std::lock_guard lock(connection->output);
        busy = busy || connection->unanswered > 0 || connection->hasOutput();
    }
    // Neither a request since the time-out started nor one under way now.
    if (now == frame && !busy) return close(connection, ControlWire::CloseReason::idle);
    watchIdle(connection, now);
}

// Takes its own hold on the connection: the caller's may be the table entry it erases. Tells the
// client `reason` when its socket takes it at once and no reply is half written before it.
void ControlSocketListener::close(std::shared_ptr<Connection> connection,
                                  std::optional<ControlWire::CloseReason> reason) {
    size_t dropped = 0;
    size_t requests = 0;
    {
        std::lock_guard lock(connection->output);
        if (reason && !connection->closed && !connection->hasOutput()) {
            const std::string closing = ControlWire::closing(*reason);
            (void)!::send(connection->descriptor.get(), closing.data(), closing.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (!connection->closed) {
            // What the connection held of its user's share goes back; later replies go nowhere.
            requests =
                std::exchange(connection->unanswered, 0) + std::exchange(connection->requestsInOutbox, 0);
            dropped = connection->outbox.clear();
        }
        connection->closed = true;
    }
    connection->ending.store(true);
    connection->share->release(requests, dropped);
    connection->share->wake();
    connection->readable.notify_one();
    if (connection->registered) {
        ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_DEL, connection->descriptor.get(), nullptr);
        ::epoll_ctl(pollDescriptor_.get(), EPOLL_CTL_DEL, connection->pidfd.get(), nullptr);
        connection->registered = false;
    }
    // Wakes the connection's thread from its read. The descriptor itself closes with the last
    // holder of the connection, so that a reply being sent right now never reaches a newer
    // connection that reused its number.
    ::shutdown(connection->descriptor.get(), SHUT_RDWR);
    if (connections_.erase(connection->serial) == 0) return;
    openConnections_.store(connections_.size());
    places_.give(connection->peer.uid, connection->place);
}

}  // namespace tovrin
