// The live host reading DNS answers against the kernel's real datagram tap and redirect, in a
// network namespace of the test's own: answers over UDP, however many datagrams their socket sent
// and whatever the lookup's app still waits for, and answers over TCP, one whole message at a time.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/inspection/DNSStreamFraming.h"
#include "TovrinPlatform/identity/AuditToken.h"
#include "tests/platform/live/LiveRedirectHostInNamespace.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForkedChild.h"

namespace tovrin::test {
namespace {

using Kind = RecordingProvider::Call::Kind;

const AuditToken::Bytes resolver = AuditToken::make(101, 500, 9);

std::string textOf(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The hosts's UDP lookups wait for their app's identity, which no lookup here ever gets (the filter
// resumes none of them), while the resolver's own flows read answers and connections are allowed.
class LiveRedirectHostAnswers : public LiveRedirectHostInNamespace {
  protected:
    void SetUp() override {
        LiveRedirectHostInNamespace::SetUp();
        if (IsSkipped()) return;
        options.resolverToken = std::vector<uint8_t>(resolver.begin(), resolver.end());
    }
    RecordingProvider& makeWithLookupsWaiting() {
        RecordingProvider& recording = make(tap);
        recording.onNewFlow = [this](const FilterFlowRef& flow) {
            if (flow->socketProtocol == FilterFlow::tcp) return NewFlowVerdict::allow();
            if (flow->sourceAppAuditToken == options.resolverToken) return NewFlowVerdict::peekInbound(4096);
            return NewFlowVerdict::pause();
        };
        return recording;
    }
    // The index of the first call of the filter that `matches`; -1 when there is none.
    template <class Matches>
    static long firstCall(const RecordingProvider& recording, Matches matches) {
        const auto calls = recording.calls();
        for (size_t index = 0; index < calls.size(); ++index) {
            if (matches(calls[index])) return static_cast<long>(index);
        }
        return -1;
    }
    static long answerShown(const RecordingProvider& recording, const std::string& answer) {
        return firstCall(recording, [&](const RecordingProvider::Call& call) {
            return call.kind == Kind::inbound && textOf(call.bytes) == answer;
        });
    }
    static long connectionHandedOver(const RecordingProvider& recording) {
        return firstCall(recording, [](const RecordingProvider::Call& call) {
            return call.kind == Kind::newFlow && call.flow->socketProtocol == FilterFlow::tcp;
        });
    }
    // The test's DNS server answers the next query with `answer`.
    void answerNext(int dnsServer, const std::string& answer) {
        char query[512];
        sockaddr_storage client{};
        socklen_t length = sizeof client;
        ASSERT_GT(::recvfrom(dnsServer, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&client), &length), 0);
        ASSERT_EQ(::sendto(dnsServer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), length),
                  static_cast<ssize_t>(answer.size()));
    }
    // One lookup from `socket` to the test's DNS server, answered with `answer`, which the app reads.
    void lookUp(int socket, int dnsServer, const std::string& query, const std::string& answer) {
        const auto address = SocketAddress::loopback(AF_INET, 53);
        ASSERT_EQ(::sendto(socket, query.data(), query.size(), 0, address.get(), address.length),
                  static_cast<ssize_t>(query.size()));
        answerNext(dnsServer, answer);
        EXPECT_EQ(receive(socket, answer.size()).bytes, answer);
    }
    void resumeLookups(RecordingProvider& recording) {
        for (const FilterFlowRef& flow : recording.flows()) {
            if (flow->socketProtocol == FilterFlow::udp && flow->sourceAppAuditToken != options.resolverToken)
                host->resumeFlow(flow, NewFlowVerdict::allow());
        }
    }
};

// An app sends many datagrams to its resolver before its real query, here 20 lookups on one socket,
// more than a flow holds while it is decided: the last answer is read all the same, and a connection
// the app makes once it read it is handed to the filter after that answer.
TEST_F(LiveRedirectHostAnswers, AnAnswerAfterTwentyQueriesOnOneSocketIsReadBeforeTheNextConnection) {
    RecordingProvider& recording = makeWithLookupsWaiting();
    ASSERT_EQ(host->start(recording), std::nullopt);
    const FileDescriptor dnsServer = boundSocket(AF_INET, SOCK_DGRAM, 53);
    const FileDescriptor lookups = boundSocket(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(dnsServer && lookups);
    for (int index = 0; index < 20; ++index)
        lookUp(lookups.get(), dnsServer.get(), "query " + std::to_string(index), "answer " + std::to_string(index));
    lookUp(lookups.get(), dnsServer.get(), "the real query", "the real answer");

    const Relayed relayed = relay();
    EXPECT_TRUE(eventually([&] { return connectionHandedOver(recording) >= 0; })) << followedAndLogged(recording);
    const long shown = answerShown(recording, "the real answer");
    EXPECT_GE(shown, 0) << "the answer was never shown";
    EXPECT_LT(shown, connectionHandedOver(recording));
    resumeLookups(recording);
}

// Another process's lookup waits for its app's identity (here for ever): its answer is shown to the
// filter at once, and this process's connection made after it was read is not held behind it.
TEST_F(LiveRedirectHostAnswers, AConnectionIsNotHeldBehindAnotherProcesssLookupWaitingForItsIdentity) {
    RecordingProvider& recording = makeWithLookupsWaiting();
    ASSERT_EQ(host->start(recording), std::nullopt);
    const FileDescriptor dnsServer = boundSocket(AF_INET, SOCK_DGRAM, 53);
    ASSERT_TRUE(dnsServer);
    Signal read, done;
    // The child stays until the end, so that its socket keeps its owner.
    Child child([&] {
        const FileDescriptor lookup = boundSocket(AF_INET, SOCK_DGRAM);
        const auto address = SocketAddress::loopback(AF_INET, 53);
        char answer[64];
        if (::sendto(lookup.get(), "query", 5, 0, address.get(), address.length) == 5 &&
            ::recv(lookup.get(), answer, sizeof answer, 0) > 0)
            read.raise();
        done.await();
    });
    answerNext(dnsServer.get(), "the child's answer");
    ASSERT_EQ(read.await(), 1);

    const Relayed relayed = relay();
    EXPECT_TRUE(eventually([&] { return connectionHandedOver(recording) >= 0; })) << followedAndLogged(recording);
    const long shown = answerShown(recording, "the child's answer");
    EXPECT_GE(shown, 0) << "the answer was never shown";
    EXPECT_LT(shown, connectionHandedOver(recording));
    // The child's lookup was handed over as its own and is still waiting.
    const auto childs = firstCall(recording, [&](const RecordingProvider::Call& call) {
        const auto& token = call.flow->sourceAppAuditToken;
        return call.kind == Kind::newFlow && token &&
               AuditToken::word(*token, AuditToken::processWord) == static_cast<uint32_t>(child.pid());
    });
    EXPECT_GE(childs, 0) << followedAndLogged(recording);
    done.raise();
    resumeLookups(recording);
}

// A framed DNS message (RFC 7766): its two-byte length, then the message.
std::string framed(const std::string& message) {
    return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)} + message;
}

// A lookup over TCP to port 53: the server's answers are shown one whole message at a time, however
// they are cut into reads (a length field cut in two, a message longer than the filter's peek, two
// messages in one read), each at its stream offset, and no byte of a message reaches the app before
// the filter was shown all of it.
TEST_F(LiveRedirectHostAnswers, AnswersOverTCPAreShownOneWholeMessageAtATimeBeforeAnyOfItPasses) {
    RecordingProvider& recording = make();
    recording.onNewFlow = [](const FilterFlowRef&) { return NewFlowVerdict::peekInbound(4096).reporting(); };
    FileDescriptor client;
    size_t reachedTheAppEarly = 0;
    recording.onInbound = [&](const FilterFlowRef&, int64_t offset, std::span<const uint8_t> bytes) {
        int waiting = 0;
        if (::ioctl(client.get(), FIONREAD, &waiting) == 0 && waiting > offset) ++reachedTheAppEarly;
        return DataVerdict::passPeek(bytes.size(), 4096);
    };
    ASSERT_EQ(host->start(recording), std::nullopt);
    const FileDescriptor dnsServer = boundSocket(AF_INET, SOCK_STREAM, 53);
    ASSERT_TRUE(dnsServer);
    client = connectedSocket(AF_INET, 53);
    ASSERT_TRUE(client);
    const FileDescriptor upstream = acceptWithin(dnsServer.get());
    ASSERT_TRUE(upstream);

    // The app reads nothing until the end, so that what waits on its socket is all that reached it.
    const std::string first = framed("first answer"), second = framed(std::string(5000, 'a')),
                      third = framed("third answer");
    ASSERT_TRUE(sendAll(upstream.get(), first.substr(0, 1)));
    ASSERT_TRUE(eventually([&] { return recording.flows().size() == 1; }));
    ASSERT_TRUE(sendAll(upstream.get(), first.substr(1) + second.substr(0, 100)));
    ASSERT_TRUE(eventually([&] { return recording.callsOf(recording.flows()[0], Kind::inbound).size() == 1; }));
    ASSERT_TRUE(sendAll(upstream.get(), second.substr(100) + third));
    ASSERT_TRUE(eventually([&] { return recording.callsOf(recording.flows()[0], Kind::inbound).size() == 3; }));
    EXPECT_EQ(receive(client.get(), first.size() + second.size() + third.size()).bytes, first + second + third);

    std::vector<std::pair<int64_t, std::string>> shown;
    for (const auto& call : recording.callsOf(recording.flows()[0], Kind::inbound))
        shown.emplace_back(call.offset, textOf(call.bytes));
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {0, first},
        {static_cast<int64_t>(first.size()), second},
        {static_cast<int64_t>(first.size() + second.size()), third}};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(reachedTheAppEarly, 0u);
    EXPECT_EQ(recording.flows()[0]->sourceProcessAuditToken, options.resolverToken);
}

}  // namespace
}  // namespace tovrin::test
