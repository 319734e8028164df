// The live host's connections to servers against the real kernel, in a network namespace of the
// test's own: a late answer on a half-closed connection.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/live/LiveRedirectHostInNamespace.h"
#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

using test::LiveRedirectHostInNamespace;

// An app that ends its side after its request, and a server that answers only after a silence
// longer than connection tracking keeps a half-closed connection (here the namespace's close-wait
// timeout is shortened to two seconds): the answer still reaches the app.
TEST_F(LiveRedirectHostInNamespace, AnAnswerAfterALongSilenceOnAHalfClosedConnectionReachesTheApp) {
    ASSERT_TRUE(std::ofstream("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_close_wait") << "2\n");
    make();
    ASSERT_EQ(host->start(*provider), std::nullopt);
    const FileDescriptor app = test::connectedSocket(AF_INET, serverPort());
    ASSERT_TRUE(app);
    ASSERT_TRUE(test::sendAll(app.get(), "question"));
    ASSERT_EQ(::shutdown(app.get(), SHUT_WR), 0);
    FileDescriptor upstream = test::acceptWithin(server.get());
    ASSERT_TRUE(upstream);
    const test::Received question = test::receiveAll(upstream.get());
    EXPECT_EQ(question.bytes, "question");
    EXPECT_TRUE(question.ended);
    std::this_thread::sleep_for(std::chrono::seconds(4));  // twice the close-wait timeout
    ASSERT_TRUE(test::sendAll(upstream.get(), "late answer"));
    upstream.reset();
    const test::Received answer = test::receiveAll(app.get(), 3000);
    EXPECT_EQ(answer.bytes, "late answer");
    EXPECT_TRUE(answer.ended) << (answer.timedOut ? "the app waits on" : "the app's connection was reset");
}

}  // namespace
}  // namespace tovrin
