// The control socket under many clients at once: replies made on connection queues and on other
// threads, connections that leave while their replies are under way, and a listener that stops
// while repliers are still held.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinFilter/ControlClient.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/LinuxScheduler.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeControlPeerChecker.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

using Method = TovrinFilterXPC::Method;

// Status is answered on the connection's queue; paused-until from a thread of the service's own,
// as a task would answer it, so replies of one connection come from several threads at once.
class TwoThreadService final : public ControlService {
  public:
    TwoThreadService() : answerer_([this] { answer(); }) {}
    ~TwoThreadService() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        answerer_.join();
    }

    class Session final : public ControlSession {
      public:
        explicit Session(TwoThreadService& service) : service_(service) {}
        void handle(ControlRequest request, ControlReplier reply) override {
            if (request.method == static_cast<uint8_t>(Method::status)) {
                return reply({ControlValue(uint64_t{0}), ControlValue(request.id)});
            }
            std::lock_guard lock(service_.mutex_);
            service_.held_.push_back(std::move(reply));
        }

      private:
        TwoThreadService& service_;
    };

    std::unique_ptr<ControlSession> open(const ControlPeer&) override { return std::make_unique<Session>(*this); }

    // Repliers not yet answered, for the test to answer after the listener went.
    std::vector<ControlReplier> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }
    void holdFromNowOn() { holding_.store(true); }

  private:
    void answer() {
        while (true) {
            std::vector<ControlReplier> due;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (!holding_.load()) due = std::exchange(held_, {});
            }
            for (ControlReplier& reply : due) reply({ControlValue(1.0)});
            std::this_thread::yield();
        }
    }

    std::mutex mutex_;
    std::vector<ControlReplier> held_;
    bool stopping_ = false;
    std::atomic<bool> holding_ = false;
    std::thread answerer_;
};

class ControlSocketConcurrency : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(listener, nullptr); }

    TemporaryFolder folder;
    LinuxScheduler work{2};
    FakeControlPeerChecker checker;
    TwoThreadService service;
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    std::unique_ptr<ControlSocketListener> listener =
        ControlSocketListener::open(folder.path() / "control.sock", {checker, service, work, work, logger});
};

TEST_F(ControlSocketConcurrency, ManyClientsGetEveryReplyWhateverThreadMakesIt) {

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            ControlClient client(listener->path());
            for (int round = 0; round < 50; ++round) {
                std::vector<uint64_t> ids;
                for (int i = 0; i < 4; ++i) {
                    const Method method = (i + t) % 2 ? Method::status : Method::pausedUntil;
                    ids.push_back(client.send(method, {}).value_or(0));
                }
                for (const uint64_t id : ids) {
                    const auto reply = client.wait(id);
                    if (reply && reply->values && reply->id == id) answered.fetch_add(1);
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 8 * 50 * 4);
}

TEST_F(ControlSocketConcurrency, ClientsThatLeaveAndAListenerThatStopsLeaveRepliersHarmless) {

    // Clients leave right after asking, while the answering thread replies.
    std::vector<std::thread> leavers;
    for (int t = 0; t < 6; ++t) {
        leavers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                ControlClient client(listener->path());
                (void)client.send(Method::pausedUntil, {});
                (void)client.send(Method::status, {});
            }
        });
    }
    for (auto& leaver : leavers) leaver.join();

    // Requests still unanswered when the listener stops are answered afterwards, to no one. Until
    // the listener has seen every departure, the user's connection limit may turn a client away.
    service.holdFromNowOn();
    std::unique_ptr<ControlClient> last;
    std::optional<uint64_t> id;
    for (int attempt = 0; attempt < 1000 && !last; ++attempt) {
        auto client = std::make_unique<ControlClient>(listener->path());
        id = client->send(Method::pausedUntil, {});
        // Served once the status reply comes: the held request reached the session before it.
        if (id && client->call(Method::status, {})) last = std::move(client);
    }
    ASSERT_NE(last, nullptr);
    listener.reset();
    for (ControlReplier& reply : service.takeHeld()) reply({ControlValue(2.0)});
    EXPECT_FALSE(last->wait(*id).has_value());
}

}  // namespace
}  // namespace tovrin
