#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/ControlRequest.h"
#include "TovrinPlatform/control/ControlConnectionPlaces.h"
#include "TovrinPlatform/control/ControlPeerChecker.h"
#include "TovrinPlatform/control/ControlPeerProcess.h"
#include "TovrinPlatform/control/ControlReplyShares.h"
#include "TovrinPlatform/control/ControlRequestBudget.h"
#include "TovrinPlatform/control/ControlService.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/Scheduler.h"
#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// The filter's end of the control interface: a Unix stream socket, mode 0666 so that every local
// user can ask what each user may ask, named after the control service and speaking ControlWire.
//
// One thread runs an epoll loop that accepts connections and writes the replies that did not fit
// the socket at once. Before anything of a new peer is read, the kernel's credentials of the
// connection give its user and process, a pidfd pins the process, which is held with the image it
// runs (ControlPeerProcess; never a process in another user or pid namespace than the filter's),
// the checker tests its program on a worker, and the process is confirmed to run the same image
// under the same user; a peer that fails any step is closed at once, without a reply and without
// a log line. Checks take turns by user: each user has at most one check under way, so one user's
// queued checks delay another user's by at most one check each.
//
// An admitted connection gets a session from the service and a thread of its own, its serial
// queue. The thread first makes sure the peer has sent nothing yet (whatever it sent came before
// its program was checked, perhaps from a program it ran before the checked one) and greets it;
// then it reads the requests and hands them to the session one at a time. The kernel names the
// sending process of every byte read: bytes from any process but the checked one (a child that
// kept the socket, a process it was handed to) close the connection before they are handled, and
// before each request is handled the checked process must still run the program that was
// checked, in the same address space: once it ended (whatever process has its id since) or ran
// another program, nothing more is heard. The loop also watches its pidfd, to close the
// connection as soon as it ends. Replies go out as they are made, in whatever order; a reply that
// does not fit the socket waits in the connection's outbox, and the connection reads no further
// requests until it is sent.
//
// Limits keep one client from starving the rest: at most 64 connections, of which some are kept for
// administrators, and fewer per user, with places of their own for the connections under check
// (ControlConnectionPlaces); a bounded number of connections accepted in each turn of the loop, so
// that clients who connect again as fast as they are refused never keep it from the checks that
// ended; for each user a bounded number of
// requests between their reading and the writing of their replies, and a bound on the bytes of
// replies waiting for it to read (ControlReplyShares); a request size fit for what the session
// allows; a budget for large requests, from their first byte until their handling ends, shared by
// users (ControlRequestBudget);
// and time-outs: a request begun must arrive within a grace period plus its length at a minimum
// rate, a connection without a request for too long is ended, and a client that stops reading its
// replies is closed once its outbox made no progress for a while. A broken or misbehaving
// connection (a frame over the cap, a body that does not decode, a reset) closes that connection
// only. A connection ended by a limit or a time-out hears why first (ControlWire's closing frame),
// when its socket takes it; a peer that fails its check hears nothing.
class ControlSocketListener {
  public:
    struct Limits {
        size_t connections = 64;
        // Places only administrators' connections take, once the others are all taken.
        size_t administratorPlaces = 8;
        size_t connectionsPerUser = 16;
        // Places of their own for the connections under check of users not known to administer
        // the filter, in all and for each user.
        size_t connectionsUnderCheck = 64;
        size_t connectionsUnderCheckPerUser = 4;
        // Connections accepted in one turn of the loop, before it turns to checks that ended,
        // replies and peers that left.
        size_t acceptsPerTurn = 16;
        // A connection without a request under way for this long ends; infinity never ends one.
        double idleSeconds = 120;
        size_t unansweredRequests = 64;
        // For each user, on all of its connections together: requests read and not yet answered
        // in full, and bytes of replies waiting for the client to read them.
        size_t requestsPerUser = 32;
        size_t replyBytesPerUser = 8 * 1024 * 1024;
        double stalledReplySeconds = 30;
        // A request begun and not finished: a client that holds a connection this way would
        // keep its thread waiting for good. A request has this long, plus its length at the
        // minimum rate, from its first byte to its last.
        double stalledRequestSeconds = 30;
        double minimumRequestBytesPerSecond = 1024 * 1024;
        // Room shared by every request over a read's size, from its first byte until its handling
        // ends, counted at the length each announced, and each user's share of it: a request that
        // would pass either closes its connection.
        size_t partialRequestBudget = 3 * size_t{ControlWire::maximumBodySize};
        size_t partialRequestsPerUser = ControlWire::maximumBodySize;
        // Peer checks under way at once, never more than one of each user.
        size_t concurrentChecks = 2;
    };

    struct Parts {
        ControlPeerChecker& checker;
        ControlService& service;
        Scheduler& work;    // peer checks, which may take their time
        Scheduler& timers;  // the time-out of a client that stops reading
        Logger& logger;     // failures to open the socket
    };

    // Where the control socket lives unless told otherwise.
    static std::filesystem::path defaultFolder() { return "/run/tovrin"; }
    // "<folder>/<serviceName>.sock"; none unless the name is one or more ASCII letters, digits,
    // "." and "-", or when the path is too long for a socket address.
    static std::optional<std::filesystem::path> socketPath(std::string_view serviceName,
                                                           const std::filesystem::path& folder = defaultFolder());

    // A connection confirms before each request that its checked process still runs the checked
    // program by the kernel's count of its execs (ControlPeerExecWatch). Where the count cannot be
    // kept, or never, as tests choose to see such a filter, every client is refused when it
    // connects (told why): nothing else would tie a request to the program that was checked. The
    // listener logs at its start which it is, and why.
    enum class ExecCounting { whereAllowed, never };

    // Creates the folder when missing, replaces a stale socket (never a file of another kind) and
    // starts serving; none, with an error line, when the socket cannot be opened.
    static std::unique_ptr<ControlSocketListener> open(const std::filesystem::path& path, Parts parts,
                                                       Limits limits,
                                                       ExecCounting execCounting = ExecCounting::whereAllowed);
    static std::unique_ptr<ControlSocketListener> open(const std::filesystem::path& path, Parts parts);

    // Stops the loop, closes every connection, waits for the checks and the connections' queues
    // to finish what is under way, and removes the socket.
    ~ControlSocketListener();
    ControlSocketListener(const ControlSocketListener&) = delete;
    ControlSocketListener& operator=(const ControlSocketListener&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Connections accepted and not yet closed, those under check included.
    size_t openConnections() const { return openConnections_.load(); }
    // Bytes of the shared budget that large requests hold, while they arrive and are handled.
    size_t partialRequestBytes() const { return requestBudget_.held(); }

  private:
    class Mailbox;
    struct Connection;

    ControlSocketListener(std::filesystem::path path, Parts parts, Limits limits,
                          FileDescriptor listenDescriptor, FileDescriptor pollDescriptor,
                          FileDescriptor wakeDescriptor, dev_t device, ino_t inode,
                          std::shared_ptr<ControlPeerExecWatch> execWatch);

    void run();
    void acceptSome();
    void pauseAccepting();
    void queueCheck(const std::shared_ptr<Connection>& connection);
    void startChecks();
    void check(const std::shared_ptr<Connection>& connection);
    void admit(const std::shared_ptr<Connection>& connection, std::unique_ptr<ControlSession> session,
               std::optional<ControlPeerProcess> process);
    void serve(const std::shared_ptr<Connection>& connection);
    bool greet(Connection& connection);
    void handle(const std::shared_ptr<Connection>& connection, ControlRequest request);
    void flush(const std::shared_ptr<Connection>& connection);
    void refresh(uint64_t serial);
    void refresh(const std::shared_ptr<Connection>& connection);
    // Runs work on the loop once `seconds` have passed, unless the listener is gone by then.
    void onLoopAfter(double seconds, Work work);
    void watchStall(const std::shared_ptr<Connection>& connection, uint64_t written);
    void checkStall(uint64_t serial, uint64_t written);
    void watchRequest(const std::shared_ptr<Connection>& connection, uint64_t frame, double waited);
    void checkRequest(uint64_t serial, uint64_t frame, double waited);
    void watchIdle(const std::shared_ptr<Connection>& connection, uint64_t frame);
    void checkIdle(uint64_t serial, uint64_t frame);
    double requestSeconds(const Connection& connection) const;
    void close(std::shared_ptr<Connection> connection, std::optional<ControlWire::CloseReason> reason = {});
    std::shared_ptr<Connection> find(uint64_t serial) const;

    // Checks and request threads that use this object; the destructor waits until none is left.
    void beginWork();
    void endWork();

    const std::filesystem::path path_;
    Parts parts_;
    const Limits limits_;
    FileDescriptor listenDescriptor_;
    FileDescriptor pollDescriptor_;
    const std::shared_ptr<Mailbox> mailbox_;
    const dev_t device_;
    const ino_t inode_;
    // Watches the checked processes' execs; none where it cannot, and no client is admitted.
    const std::shared_ptr<ControlPeerExecWatch> execWatch_;

    // The loop thread's own state.
    absl::flat_hash_map<uint64_t, std::shared_ptr<Connection>> connections_;
    ControlConnectionPlaces places_;
    uint64_t nextSerial_;
    // Checks waiting, by user, and the users in the order of their turns.
    absl::flat_hash_map<uint32_t, std::deque<std::shared_ptr<Connection>>> waitingChecks_;
    std::deque<uint32_t> checkTurns_;
    absl::flat_hash_set<uint32_t> usersUnderCheck_;
    bool stopping_ = false;
    std::atomic<size_t> openConnections_ = 0;

    // Shared with the connections' threads.
    ControlRequestBudget requestBudget_;
    ControlReplyShares replyShares_;

    std::mutex workMutex_;
    std::condition_variable workDone_;
    size_t workUnderWay_ = 0;

    std::thread loop_;
};

}  // namespace tovrin
