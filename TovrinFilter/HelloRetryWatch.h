#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "TovrinCore/flow/PendingFlowData.h"
#include "TovrinCore/values/UUID.h"
#include "TovrinFilter/LostBytesNotice.h"
#include "TovrinPlatform/provider/DataVerdict.h"

namespace tovrin {

// A TLS flow allowed on its ClientHello is watched until the server's first handshake message:
// a TLS 1.3 server may answer with a HelloRetryRequest, and a common server library then reads
// the client's second ClientHello, which may name another host, and completes the handshake under
// that one. The watch costs a flow whose server answers with a ServerHello only the look at that
// answer: the client's bytes meanwhile pass as soon as they are seen, and the server's wait only
// until their first handshake message can be read.
//
// Stateless but for the bytes it holds: the client's bytes in one store (from the first byte, as
// while the ClientHello was gathered), the server's in another, both read again from their start
// at each call, within the stores' limits. Calls for different flows may run at once.
class HelloRetryWatch {
  public:
    // The watch is over: the flow is decided by the first ClientHello's name (none when it names
    // none) and, when the server asked for a second ClientHello, by that one's name too, none when
    // it names none. When the filter lost bytes it needed to know what the server reads (`lost`
    // says how), only a block by the first name holds: otherwise the flow is dropped.
    struct Decide {
        std::optional<std::string> first;
        bool retried = false;
        std::optional<std::string> second;
        std::optional<LostBytesNotice::Reason> lost = std::nullopt;
        friend bool operator==(const Decide&, const Decide&) = default;
    };
    // The verdict that goes on watching, or the end of the watch.
    using Step = std::variant<DataVerdict, Decide>;

    HelloRetryWatch(PendingFlowData& client, PendingFlowData& server) : client_(client), server_(server) {}

    // True when the client's first ClientHello lay whole in its bytes before offset: the flow is
    // watched, and `gathered` (its bytes through the chunk at offset) goes to clientBytes.
    static bool watching(const PendingFlowData::Gathered& gathered, int64_t offset);
    // True when the server spoke before the client's ClientHello was read: not a TLS server's
    // answer, so there is nothing to watch for.
    bool serverSpokeFirst(const UUID& flow) const;
    // Starts watching a flow whose ClientHello, the end of `gathered`, was allowed (by its name, or
    // by the flow's address when it names none).
    // Each flow's bytes are held in the stores under the owner of its app.
    DataVerdict start(const UUID& flow, uint32_t owner, const PendingFlowData::Gathered& gathered);
    // The client's bytes of a watched flow, through a chunk of chunkSize bytes.
    Step clientBytes(const UUID& flow, uint32_t owner, const PendingFlowData::Gathered& gathered,
                     size_t chunkSize, std::optional<std::string> first);
    // The server's bytes of a TCP flow whose client's bytes were peeked at.
    Step serverBytes(const UUID& flow, uint32_t owner, int64_t offset, std::span<const uint8_t> chunk);
    // The client's side ended while it was looked at: the decision, none when it was not watched
    // (a watch whose bytes a store let go is decided as lost).
    std::optional<Decide> clientEnded(const UUID& flow) const;
    // Forgets what is held for the flow.
    void forget(const UUID& flow);

  private:
    // Holds the client's bytes and answers the verdict that passes the chunk and looks on, within
    // the window: beyond it they pass unseen.
    DataVerdict passClientBytes(const UUID& flow, uint32_t owner, const PendingFlowData::Gathered& gathered,
                                size_t pass);

    PendingFlowData& client_;
    PendingFlowData& server_;
};

}  // namespace tovrin
