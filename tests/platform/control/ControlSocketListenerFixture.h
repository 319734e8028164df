#pragma once

// What the control socket's tests share: a test service, clients in the test process and in
// forked children, and a fixture that runs the listener in the test process with real workers and
// a manual timer scheduler.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/control/ControlWire.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ForkedChild.h"

namespace tovrin::test {

using Method = TovrinFilterXPC::Method;

// Answers by method: status with the peer's user and the request's id; profiles with a large
// block of data; paused-until is held for the test to answer; may-change is never answered;
// set-profiles is answered twice.
class TestService final : public ControlService {
  public:
    class Session final : public ControlSession {
      public:
        Session(TestService& service, ControlPeer peer) : service_(service), peer_(peer) {}
        uint32_t largestRequest() const override { return service_.largestRequest; }
        bool isAdministrator() const override { return service_.administrators.contains(peer_.uid); }
        void handle(ControlRequest request, ControlReplier reply) override {
            service_.handled.fetch_add(1);
            if (service_.whileHandling) service_.whileHandling(request);
            switch (static_cast<Method>(request.method)) {
                case Method::status:
                    return reply({ControlValue(uint64_t{peer_.uid}), ControlValue(request.id)});
                case Method::profiles:
                    return reply({ControlValue(std::in_place_type<ControlData>,
                                               std::string(service_.largeReply, 'x'))});
                case Method::pausedUntil:
                case Method::trafficRecords: {  // answered later, as a task answers
                    std::lock_guard lock(service_.mutex_);
                    service_.held_.push_back(std::move(reply));
                    return;
                }
                case Method::setProfiles:
                    reply({ControlValue(true)});
                    return reply({ControlValue(false)});
                default: return;  // unanswered
            }
        }

      private:
        TestService& service_;
        const ControlPeer peer_;
    };

    std::unique_ptr<ControlSession> open(const ControlPeer& peer) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(peer);
        return std::make_unique<Session>(*this, peer);
    }

    std::vector<ControlPeer> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::vector<ControlReplier> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }

    std::atomic<size_t> handled = 0;
    // Runs first in the handling of every request, on the connection's queue, as the filter reads
    // a document there before it answers.
    std::function<void(const ControlRequest&)> whileHandling;
    size_t largeReply = 1 << 20;
    std::set<uint32_t> administrators{0};
    uint32_t largestRequest = ControlWire::maximumBodySize;

  private:
    mutable std::mutex mutex_;
    std::vector<ControlPeer> opened_;
    std::vector<ControlReplier> held_;
};

// A client socket in the test process that can also misbehave.
class RawClient {
  public:
    explicit RawClient(const std::filesystem::path& path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval guard{30, 0};
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(descriptor_); }

    bool connected() const { return connected_; }
    // Sends once the listener greeted this client; nothing when it closed the connection instead.
    void send(std::string_view bytes) {
        if (awaitGreeting()) sendAtOnce(bytes);
    }
    // Sends without waiting for the greeting.
    void sendAtOnce(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(count));
        }
    }
    void request(uint64_t id, Method method, std::vector<ControlValue> arguments = {}) {
        send(ControlWire::encode(ControlRequest{id, static_cast<uint8_t>(method), std::move(arguments)}));
    }
    // Whether the listener greeted this client; false when the connection ended first.
    bool awaitGreeting() {
        while (!greeted_ && !closed_) {
            const auto body = nextBody();
            if (!body) return false;
            greeted_ = ControlWire::isGreeting(*body);
            if (!greeted_) return false;
        }
        return greeted_;
    }
    // The next reply; none when the connection ended first (see wasClosed) or the guard ran out.
    std::optional<ControlReply> next() {
        if (!awaitGreeting()) return std::nullopt;
        const auto body = nextBody();
        if (!body) return std::nullopt;
        return ControlWire::decodeReply(*body);
    }
    // The next frame's body; none when the connection ended first or the guard ran out. The
    // listener's closing frame is kept as the reason, and the end read after it.
    std::optional<std::vector<uint8_t>> nextBody() {
        std::array<uint8_t, 64 * 1024> chunk;
        while (true) {
            if (const auto body = reader_.next()) {
                if (const auto reason = ControlWire::closingReason(*body)) {
                    reason_ = reason;
                    continue;
                }
                return std::vector<uint8_t>(body->begin(), body->end());
            }
            const ssize_t count = ::recv(descriptor_, chunk.data(), chunk.size(), 0);
            if (count == 0 || (count < 0 && errno == ECONNRESET)) {
                closed_ = true;
                return std::nullopt;
            }
            if (count < 0) return std::nullopt;
            reader_.append(std::span(chunk.data(), static_cast<size_t>(count)));
        }
    }
    // Whether the filter closed the connection before sending anything more.
    bool closedWithoutReply() { return !next().has_value() && closed_; }
    // Whether it did, telling this reason.
    bool closedFor(ControlWire::CloseReason reason) { return closedWithoutReply() && reason_ == reason; }
    std::optional<ControlWire::CloseReason> reason() const { return reason_; }
    // Reads and drops up to `count` bytes.
    void discard(size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t read = 0;
        while (read < count) {
            const ssize_t got = ::recv(descriptor_, bytes.data() + read, count - read, 0);
            if (got <= 0) return;
            read += static_cast<size_t>(got);
        }
    }
    void endRequests() { ::shutdown(descriptor_, SHUT_WR); }

    int descriptor() const { return descriptor_; }

  private:
    int descriptor_ = -1;
    bool connected_ = false;
    bool greeted_ = false;
    bool closed_ = false;
    std::optional<ControlWire::CloseReason> reason_;
    ControlFrameReader reader_;
};

// A forked child of this multithreaded process may only make system calls until it ends (no
// allocation, no locks), so everything it sends is prepared before the fork.
struct RawChildIO {
    sockaddr_un address{};
    std::string statusFrame = ControlWire::encode(ControlRequest{1, 1, {}});

    explicit RawChildIO(const std::filesystem::path& path) {
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
    int connect() const {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const timeval guard{30, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
        return descriptor;
    }
    static bool readExactly(int descriptor, uint8_t* into, size_t count) {
        for (size_t read = 0; read < count;) {
            const ssize_t got = ::read(descriptor, into + read, count - read);
            if (got <= 0) return false;
            read += static_cast<size_t>(got);
        }
        return true;
    }
    // Reads the greeting; false when the connection ended without one.
    static bool greeted(int descriptor) {
        uint8_t greeting[6];
        return readExactly(descriptor, greeting, sizeof greeting) && greeting[3] == 2 && greeting[5] == 3;
    }
    // The reason of the closing frame that comes instead of the greeting; 0 when none comes.
    static char closingReason(int descriptor) {
        uint8_t frame[7];
        return readExactly(descriptor, frame, sizeof frame) && frame[3] == 3 && frame[5] == 4
                   ? static_cast<char>(frame[6])
                   : 0;
    }
    // Waits for the greeting, sends a status request and reads its reply; false when the
    // connection ended without one.
    bool roundTrip(int descriptor) const {
        if (!greeted(descriptor)) return false;
        // MSG_NOSIGNAL: a connection the filter closed must not kill the child.
        if (::send(descriptor, statusFrame.data(), statusFrame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(statusFrame.size())) {
            return false;
        }
        uint8_t header[4];
        uint8_t body[256];
        if (!readExactly(descriptor, header, sizeof header)) return false;
        const size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
        return length <= sizeof body && readExactly(descriptor, body, length);
    }
};

// The first bytes of a request of `length` body bytes: its header and `part` bytes of the body.
inline std::string beginRequest(uint32_t length, size_t part) {
    const char header[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    return std::string(header, 4) + std::string(part, 'x');
}

// A child that holds connections of its user: it says how many were served once ready, and ends
// when told done.
struct Holder {
    std::unique_ptr<Signal> ready = std::make_unique<Signal>();
    std::unique_ptr<Signal> done = std::make_unique<Signal>();
    std::unique_ptr<Child> child;
};

class ControlSocketListenerTests : public ::testing::Test {
  protected:
    void SetUp() override {
        // Children under other users must reach the socket in its folder.
        ::chmod(folder.path().c_str(), 0755);
        path = *ControlSocketListener::socketPath("org.tovrin.test", folder.path());
        listener = ControlSocketListener::open(path, parts(), limits);
        ASSERT_NE(listener, nullptr);
        // The line that says how peers' programs are confirmed: where their execs cannot be
        // counted (as when not root), no client is admitted, and only the test of that runs.
        const auto said = sink.messages();
        sink.clear();
        if (said.size() == 1 && said[0].find("cannot be counted") != std::string::npos) {
            GTEST_SKIP() << said[0];
        }
    }

    ControlSocketListener::Parts parts() { return {checker, service, work, timers, logger}; }

    // A status round trip from the test process.
    bool served() {
        RawClient client(path);
        client.request(1, Method::status);
        const auto reply = client.next();
        return reply && reply->values;
    }

    TemporaryFolder folder;
    LinuxScheduler work{4};
    ManualClock clock;
    ManualScheduler timers{clock};
    FakeControlPeerChecker checker;
    TestService service;
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    // Connections are never idle for long here but in the idle test, whose time-outs would
    // otherwise wait among those the other tests count.
    ControlSocketListener::Limits limits = [] {
        ControlSocketListener::Limits limits;
        limits.idleSeconds = std::numeric_limits<double>::infinity();
        return limits;
    }();
    std::filesystem::path path;
    std::unique_ptr<ControlSocketListener> listener;  // declared last: it goes first
};

}  // namespace tovrin::test
