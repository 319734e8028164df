/*
 * Tests the libcurl-backed HTTPS client against a local HTTPS server started by the fixture, which
 * also offers a plain HTTP twin and logs the paths it is asked for. Each test builds a client from
 * Options (the server's certificate authority, low-speed limits, a socket mark), calls get with a
 * callback, and checks which alternative of the Result variant arrives: Response, Failure or
 * BodyTooLarge. fetch turns that callback into a blocking wait. The last test runs in a private
 * network namespace with an nftables redirect, so that only marked traffic reaches the server.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "TovrinPlatform/https/LibcurlHttpsClient.h"
#include "TovrinPlatform/live/NftablesRedirect.h"
#include "TovrinPlatform/live/NftablesTrafficRedirect.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "tests/support/LocalHttpsServer.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetworkNamespace.h"

namespace tovrin {
namespace {

using test::LocalHttpsServer;
using Result = HttpsClient::Result;

// The result of one request, waited for (a minute at most).
Result fetch(LibcurlHttpsClient& client, const std::string& address) {
    // The promise sits behind a shared pointer so that the capturing lambda can be copied, which a
    // bare promise cannot be. It also keeps the promise alive if the wait below gives up before
    // the callback runs.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    client.get(address, [promise](Result result) { promise->set_value(std::move(result)); });
    // After a minute the helper returns a Failure of its own instead of blocking the test run for
    // good.
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        return HttpsClient::Failure{"the test gave up waiting"};
    }
    return future.get();
}

class LibcurlHttpsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping from SetUp skips the test body as well, so machines without python3 or openssl
        // pass over these tests instead of failing them.
        if (!LocalHttpsServer::canRun()) GTEST_SKIP() << "needs python3 and openssl";
        server = std::make_unique<LocalHttpsServer>();
        ASSERT_TRUE(server->isRunning());
        // The served file is then found under /files/list.txt, as the cases below ask for it.
        server->serve("list.txt", "ads.example\ntracker.example\n");
    }

    // Only the certificate authority is set, to the server's own, so its certificate is accepted.
    // Every other option keeps its default, and RefusesAServerItsAuthoritiesDoNotVouchFor leaves
    // even this one out.
    LibcurlHttpsClient::Options trusting() const {
        LibcurlHttpsClient::Options options;
        options.certificateAuthorities = server->certificateAuthority();
        return options;
    }

    std::unique_ptr<LocalHttpsServer> server;
};

// "/to-https/" n times, then the list: each hop redirects to the rest of the path.
std::string redirects(int count) {
    // For example, redirects(2) is "/to-https/to-https/files/list.txt", and redirects(0) is the
    // plain file path.
    std::string path;
    for (int i = 0; i < count; ++i) path += "/to-https";
    return path + "/files/list.txt";
}
// The paths a chain of `count` redirects asks for, up to the eleventh hop at most.
std::vector<std::string> hops(int count) {
    std::vector<std::string> paths;
    // Counts down from the first path to the file itself, stopping at 11 paths. hops(10) gives
    // redirects(10) through redirects(0), 11 requests that end at the file. hops(11) gives
    // redirects(11) through redirects(1), also 11 requests, so the last answer is a redirect that
    // the client does not follow.
    for (int i = count; i >= 0 && paths.size() < 11; --i) paths.push_back(redirects(i));
    return paths;
}

TEST_F(LibcurlHttpsClientTest, AnswersWithTheStatusAndBodyAndFollowsOnlyHttpsRedirects) {
    LibcurlHttpsClient client(trusting());
    struct Case {
        const char* name;
        std::string address;
        int status;  // 0: no answer
        std::string body;
        std::vector<std::string> requested;
    };
    // The requested column holds the paths the server must log for that case alone. "redirect to
    // http" logs only its HTTPS request, because the client does not follow the redirect to the
    // plain twin.
    const std::vector<Case> cases = {
        {"a list",
         server->https("/files/list.txt"),
         200,
         "ads.example\ntracker.example\n",
         {"/files/list.txt"}},
        {"missing", server->https("/files/none.txt"), 404, "not found\n", {"/files/none.txt"}},
        {"not modified", server->https("/status/304"), 304, "", {"/status/304"}},
        {"partial", server->https("/status/206"), 206, "status.example\n", {"/status/206"}},
        {"redirect to https",
         server->https("/to-https/files/list.txt"),
         200,
         "ads.example\ntracker.example\n",
         {"/to-https/files/list.txt", "/files/list.txt"}},
        // The plain twin would answer: the redirect is refused, not failed.
        {"redirect to http", server->https("/to-http/files/list.txt"), 0, "", {"/to-http/files/list.txt"}},
        {"plain http", server->http("/files/list.txt"), 0, "", {}},
        {"ten redirects", server->https(redirects(10)), 200, "ads.example\ntracker.example\n", hops(10)},
        {"eleven redirects", server->https(redirects(11)), 0, "", hops(11)},
    };
    // The number of requests the server had logged before each case, so that each case compares
    // only the requests it added itself.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = fetch(client, c.address);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<HttpsClient::Failure>(result));
            // A failure's description must not name the server's loopback address.
            EXPECT_EQ(std::get<HttpsClient::Failure>(result).description.find("127.0.0.1"),
                      std::string::npos);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpsClient::Response>(result));
            EXPECT_EQ(std::get<HttpsClient::Response>(result).status, c.status);
            EXPECT_EQ(std::get<HttpsClient::Response>(result).body, c.body);
        }
        const std::vector<std::string> requests = server->requests();
        // Checked first so that the iterator offset below cannot pass the end of the log.
        ASSERT_GE(requests.size(), seen);
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(seen), requests.end()),
                  c.requested);
        seen = requests.size();
    }
}

TEST_F(LibcurlHttpsClientTest, TakesABodyOfExactly64MiBAndCutsOffAnyLongerOne) {
    LibcurlHttpsClient client(trusting());
    // 67108864 is 64 MiB, the largest body accepted in full. 67108865 is one byte past it.
    const Result exact = fetch(client, server->https("/size/67108864"));
    ASSERT_TRUE(std::holds_alternative<HttpsClient::Response>(exact));
    EXPECT_EQ(std::get<HttpsClient::Response>(exact).body.size(), 67108864u);

    // Announced one byte too long, and sent without a length for ever: both end at the limit.
    EXPECT_TRUE(
        std::holds_alternative<HttpsClient::BodyTooLarge>(fetch(client, server->https("/size/67108865"))));
    // The endless path sends no length, so only the running count of received bytes can stop it.
    EXPECT_TRUE(std::holds_alternative<HttpsClient::BodyTooLarge>(fetch(client, server->https("/endless"))));
}

TEST_F(LibcurlHttpsClientTest, AbandonsAStalledTransfer) {
    // The server sends 10 bytes and then nothing; a limit above that rate keeps the test short.
    LibcurlHttpsClient::Options options = trusting();
    // The server's 10 bytes stay below this limit, so the transfer is dropped once lowSpeedTime
    // has passed, instead of waiting for a longer default.
    options.lowSpeedLimit = 1000;
    options.lowSpeedTime = 1;
    LibcurlHttpsClient client(options);
    const Result result = fetch(client, server->https("/stall"));
    ASSERT_TRUE(std::holds_alternative<HttpsClient::Failure>(result));
    // The description is libcurl's own message for a timed-out operation.
    EXPECT_EQ(std::get<HttpsClient::Failure>(result).description, "Timeout was reached");
}

TEST_F(LibcurlHttpsClientTest, RefusesAServerItsAuthoritiesDoNotVouchFor) {
    LibcurlHttpsClient client;  // the system's authorities only
    const Result result = fetch(client, server->https("/files/list.txt"));
    ASSERT_TRUE(std::holds_alternative<HttpsClient::Failure>(result));
    // The server logs no request, because verification fails during the TLS handshake, before any
    // path is sent.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LibcurlHttpsClientTest, AnswersEveryRequestWhenDestroyedMidTransfer) {
    std::vector<std::future<Result>> results;
    {
        // The client is destroyed at the end of this block while the stalled transfer is still
        // open.
        LibcurlHttpsClient client(trusting());
        for (const char* path : {"/stall", "/files/list.txt"}) {
            auto promise = std::make_shared<std::promise<Result>>();
            results.push_back(promise->get_future());
            client.get(server->https(path),
                       [promise](Result result) { promise->set_value(std::move(result)); });
        }
    }
    for (auto& result : results) {
        // A zero wait shows that the destructor answered every callback before it returned. Both
        // answers are Failures, the quick list.txt request included.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(std::holds_alternative<HttpsClient::Failure>(result.get()));
    }
}

// The filter's own downloads carry the mark the live host's redirect lets past: in a namespace of
// the test's own whose redirect sends every other new connection to a port nobody listens on, a
// marked client reaches the server and an unmarked one is refused.
TEST(LibcurlHttpsClientMarkTest, MarkedDownloadsGoPastTheLiveRedirect) {
    test::PrivateNetworkNamespace space;  // first: the server, the client and the table live in it
    if (!space.available()) GTEST_SKIP() << space.reason();
    if (!test::hasTool("nft") || !LocalHttpsServer::canRun()) GTEST_SKIP() << "needs nft, python3 and openssl";
    LocalHttpsServer server;
    ASSERT_TRUE(server.isRunning());
    server.serve("list.txt", "ads.example\n");
    // A socket that is bound but never listening gives a port where every connection is refused.
    // Any unmarked connection redirected there fails.
    FileDescriptor closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // bound, never listening
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    CapturingLogSink sink;
    Logger logger{"Tovrin.filter", "lifecycle", sink};
    const uint32_t mark = NftablesTrafficRedirect::defaultBypassMark;
    // The redirect is installed in the namespace's own tables with the closed socket's port and
    // the bypass mark. Marked sockets pass it untouched.
    const auto redirect =
        NftablesRedirect::install({"tovrin", test::localAddress(closed.get()).port(), mark}, logger);
    ASSERT_TRUE(redirect);

    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "unmarked");
        LibcurlHttpsClient::Options options;
        options.certificateAuthorities = server.certificateAuthority();
        // A mark of 0 stands for an unmarked socket, which the redirect sends to the closed port.
        options.socketMark = marked ? mark : 0;
        LibcurlHttpsClient client(options);
        const Result result = fetch(client, server.https("/files/list.txt"));
        if (marked) {
            ASSERT_TRUE(std::holds_alternative<HttpsClient::Response>(result));
            EXPECT_EQ(std::get<HttpsClient::Response>(result).body, "ads.example\n");
        } else {
            EXPECT_TRUE(std::holds_alternative<HttpsClient::Failure>(result));
        }
    }
}

}  // namespace
}  // namespace tovrin
