#include "TovrinPlatform/live/RelayDirection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/LoopbackSockets.h"

namespace tovrin {
namespace {

// Two real TCP connections on loopback, as the host relays them: bytes sent on `app` arrive on
// `source`; the direction moves them from `source` to `sink`, and they arrive on `server`. The
// host's own ends do not block, as in the host.
struct RelayedPair {
    FileDescriptor listener = test::boundSocket(AF_INET, SOCK_STREAM);
    FileDescriptor app = test::connectedSocket(AF_INET, test::localAddress(listener.get()).port());
    FileDescriptor source = nonBlocking(test::acceptWithin(listener.get()));
    FileDescriptor sink =
        nonBlocking(test::connectedSocket(AF_INET, test::localAddress(listener.get()).port()));
    FileDescriptor server = test::acceptWithin(listener.get());

    static FileDescriptor nonBlocking(FileDescriptor socket) {
        if (socket) ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
        return socket;
    }
};

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

// Steps the direction until nothing moves for a while, as the host's loop does on each readiness.
void relayUntilQuiet(RelayDirection& direction, const RelayedPair& pair) {
    for (int idle = 0; idle < 20;) {
        const RelayDirection::Step step = direction.splice(pair.source.get(), pair.sink.get());
        ASSERT_NE(step, RelayDirection::Step::failed);
        if (step == RelayDirection::Step::moved) {
            idle = 0;
        } else {
            pollfd ready{pair.source.get(), POLLIN, 0};
            ::poll(&ready, 1, 5);
            ++idle;
        }
    }
}

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('a' + (index * 7 + index / 251) % 26);
    return bytes;
}

TEST(RelayDirectionTest, AShortExchangeIsCopiedWithoutAPipe) {
    RelayedPair pair;
    ASSERT_TRUE(pair.server);
    RelayDirection direction;
    const size_t before = openDescriptors();
    ASSERT_TRUE(test::sendAll(pair.app.get(), "GET / HTTP/1.1\r\n\r\n"));
    relayUntilQuiet(direction, pair);
    EXPECT_EQ(test::receive(pair.server.get(), 18).bytes, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(openDescriptors(), before) << "a pipe was made for a short exchange";
    EXPECT_EQ(direction.received(), 18u);
}

// A bulk transfer starts in the copy buffer, whose bytes the sink may not all take at once, then
// goes on through the pipe: every byte arrives once, in order, with the end of the stream after
// them, whichever way the sink keeps up.
TEST(RelayDirectionTest, BulkBytesArriveInOrderAcrossTheSwitchToThePipe) {
    for (const bool slowSink : {false, true}) {
        SCOPED_TRACE(slowSink ? "a sink that lags" : "a sink that keeps up");
        RelayedPair pair;
        ASSERT_TRUE(pair.server);
        if (slowSink) {
            const int small = 4096;
            ::setsockopt(pair.sink.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        const std::string sent = pattern(2u << 20);
        std::thread app([&] {
            test::sendAll(pair.app.get(), sent);
            ::shutdown(pair.app.get(), SHUT_WR);
        });
        std::string arrived;
        std::thread server([&] { arrived = test::receiveAll(pair.server.get()).bytes; });
        RelayDirection direction;
        while (!direction.shutDown()) {
            const RelayDirection::Step step = direction.splice(pair.source.get(), pair.sink.get());
            ASSERT_NE(step, RelayDirection::Step::failed);
            direction.shutDownWhenDrained(pair.sink.get());
            if (step == RelayDirection::Step::wouldBlock) {
                pollfd ready[2] = {{pair.source.get(), POLLIN, 0}, {pair.sink.get(), POLLOUT, 0}};
                ::poll(ready, 2, 10);
            }
        }
        app.join();
        server.join();
        EXPECT_EQ(direction.received(), sent.size());
        EXPECT_TRUE(arrived == sent) << "arrived " << arrived.size() << " of " << sent.size() << " bytes";
    }
}

}  // namespace
}  // namespace tovrin
