#include "TovrinFilter/HelloRetryWatch.h"

#include <utility>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"

namespace tovrin {

namespace {

using Reply = TLSServerHelloParser::Reply;

// The client's bytes through the second ClientHello's window, and the server's through the reader's.
static_assert(2 * TLSClientHelloParser::maxStreamSize <= PendingFlowData::maxBytesPerFlow);
static_assert(TLSServerHelloParser::maxStreamSize <= PendingFlowData::maxBytesPerFlow);

// The first ClientHello of the client's bytes: none while it is not whole (or not one).
std::optional<TLSClientHello> firstHello(std::span<const uint8_t> bytes) {
    ParseOutcome<TLSClientHello> hello = TLSClientHelloParser::parse(bytes);
    if (!hello.isParsed()) return std::nullopt;
    return *hello.value();
}

bool askedForRetry(const PendingFlowData::Held& server) {
    return server && TLSServerHelloParser::parse(server->bytes) ==
                         ParseOutcome<Reply>::parsed(Reply::helloRetryRequest);
}

// The decision once the server asked for a second ClientHello that the client's bytes hold whole,
// or not as one (none), or only past the reader's window (lost).
HelloRetryWatch::Decide retried(std::optional<std::string> first,
                                const ParseOutcome<TLSClientHello>& second) {
    if (second.isLimitReached()) {
        return HelloRetryWatch::Decide{std::move(first), true, std::nullopt, LostBytesNotice::Reason::window};
    }
    return HelloRetryWatch::Decide{std::move(first), true,
                                   second.isParsed() ? second.value()->serverName : std::nullopt};
}

// Where the window of a watched flow's bytes ends: the second ClientHello's, counted from the end
// of the first one's records.
size_t clientWindow(const PendingFlowData::Gathered& gathered) {
    return TLSClientHelloParser::firstHelloEnd(gathered.bytes).value_or(0) +
           TLSClientHelloParser::maxStreamSize;
}

}  // namespace

bool HelloRetryWatch::watching(const PendingFlowData::Gathered& gathered, int64_t offset) {
    if (offset <= 0 || static_cast<uint64_t>(offset) > gathered.bytes.size()) return false;
    const auto before = std::span<const uint8_t>(gathered.bytes).first(static_cast<size_t>(offset));
    return TLSClientHelloParser::parse(before).isParsed();
}

bool HelloRetryWatch::serverSpokeFirst(const UUID& flow) const {
    return server_.held(flow) != nullptr;
}

DataVerdict HelloRetryWatch::start(const UUID& flow, uint32_t owner,
                                   const PendingFlowData::Gathered& gathered) {
    // Nothing passed while the ClientHello was gathered: all of it passes now.
    return passClientBytes(flow, owner, gathered, gathered.bytes.size());
}

HelloRetryWatch::Step HelloRetryWatch::clientBytes(const UUID& flow, uint32_t owner,
                                                   const PendingFlowData::Gathered& gathered,
                                                   size_t chunkSize, std::optional<std::string> first) {
    const PendingFlowData::Held server = server_.held(flow);
    // Whether the server asked for another ClientHello is no longer known.
    if (!server && server_.evicted(flow)) {
        return Decide{std::move(first), true, std::nullopt, LostBytesNotice::Reason::evicted};
    }
    if (askedForRetry(server)) {
        const ParseOutcome<TLSClientHello> second = TLSClientHelloParser::parseAfterRetry(gathered.bytes);
        // Decided before the bytes that complete it pass.
        if (!second.isNeedMoreData()) return retried(std::move(first), second);
    }
    return passClientBytes(flow, owner, gathered, chunkSize);
}

DataVerdict HelloRetryWatch::passClientBytes(const UUID& flow, uint32_t owner,
                                             const PendingFlowData::Gathered& gathered, size_t pass) {
    const size_t size = gathered.bytes.size();
    const size_t window = clientWindow(gathered);
    if (size < window) {
        client_.keep(gathered, flow, owner);
        return DataVerdict::passPeek(pass, window - size);
    }
    // The window is full: what it holds stays for the server's answer, the rest passes unseen (a
    // second ClientHello beyond it cannot be read, and the flow is dropped if one is asked for).
    // The end of the client's side is still heard: a server that never answers leaves the flow
    // to be decided then, by the name already read.
    PendingFlowData::Gathered within;
    within.bytes.assign(gathered.bytes.begin(), gathered.bytes.begin() + static_cast<std::ptrdiff_t>(window));
    client_.keep(within, flow, owner);
    return DataVerdict::passPeek(pass, 0).hearingTheEnd();
}

HelloRetryWatch::Step HelloRetryWatch::serverBytes(const UUID& flow, uint32_t owner, int64_t offset,
                                                   std::span<const uint8_t> chunk) {
    const PendingFlowData::Held client = client_.held(flow);
    // The client's bytes were let go by the store: what it sent is no longer known.
    if (!client && client_.evicted(flow))
        return Decide{std::nullopt, true, std::nullopt, LostBytesNotice::Reason::evicted};
    const std::optional<TLSClientHello> hello = client ? firstHello(client->bytes) : std::nullopt;
    if (!hello) {
        // The server spoke before the client's ClientHello was read: noted, and not looked at any
        // further.
        server_.keep(PendingFlowData::Gathered{}, flow, owner);
        return DataVerdict::passPeek(chunk.size(), 0);
    }
    const std::optional<std::string>& first = hello->serverName;
    const std::optional<PendingFlowData::Gathered> gathered = server_.accumulated(flow, offset, chunk);
    // The server's first bytes were let go by the store: whether it asked for another ClientHello
    // is not known, so neither is the name it reads.
    if (!gathered) return Decide{first, true, std::nullopt, LostBytesNotice::Reason::evicted};
    const ParseOutcome<Reply> reply = TLSServerHelloParser::parse(gathered->bytes);
    if (reply.isNeedMoreData()) {
        // The rest of the answer's first message, shown as it comes.
        if (server_.keep(*gathered, flow, owner))
            return DataVerdict::passPeek(0, TLSServerHelloParser::maxStreamSize);
        return Decide{first, true, std::nullopt, LostBytesNotice::Reason::cap};
    }
    if (reply != ParseOutcome<Reply>::parsed(Reply::helloRetryRequest))
        return Decide{first, false, std::nullopt};
    const ParseOutcome<TLSClientHello> second = TLSClientHelloParser::parseAfterRetry(client->bytes);
    if (!second.isNeedMoreData()) return retried(first, second);
    // The client has not sent its second ClientHello yet: the server's answer goes on to it, and
    // the second ClientHello will be read before it passes.
    server_.keep(*gathered, flow, owner);
    return DataVerdict::passPeek(gathered->bytes.size(), 0);
}

std::optional<HelloRetryWatch::Decide> HelloRetryWatch::clientEnded(const UUID& flow) const {
    const PendingFlowData::Held client = client_.held(flow);
    if (!client && client_.evicted(flow))
        return Decide{std::nullopt, true, std::nullopt, LostBytesNotice::Reason::evicted};
    const std::optional<TLSClientHello> hello = client ? firstHello(client->bytes) : std::nullopt;
    if (!hello) return std::nullopt;
    const PendingFlowData::Held server = server_.held(flow);
    if (!server && server_.evicted(flow)) {
        return Decide{hello->serverName, true, std::nullopt, LostBytesNotice::Reason::evicted};
    }
    if (!askedForRetry(server)) return Decide{hello->serverName, false, std::nullopt};
    const ParseOutcome<TLSClientHello> second = TLSClientHelloParser::parseAfterRetry(client->bytes);
    // A client that ended before a whole second ClientHello had none read by the server.
    if (second.isNeedMoreData()) return Decide{hello->serverName, false, std::nullopt};
    return retried(hello->serverName, second);
}

void HelloRetryWatch::forget(const UUID& flow) {
    client_.discard(flow);
    server_.discard(flow);
}

}  // namespace tovrin
