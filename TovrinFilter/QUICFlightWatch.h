#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TovrinCore/flow/AllowedQUICFlows.h"
#include "TovrinCore/flow/PendingFlowData.h"
#include "TovrinCore/values/UUID.h"
#include "TovrinFilter/LostBytesNotice.h"
#include "TovrinPlatform/provider/DataVerdict.h"

namespace tovrin {

// Reads the flights of UDP flows to the QUIC port, from the flow's first datagram for as long as
// it is allowed: while a flow is undecided, and once it was allowed (AllowedQUICFlows), when a new
// connection from the same socket may name another server. Each client datagram is read against
// the datagrams held of the flights still being read and the flights read before (QUICFlights);
// only a datagram that carries a flight is held (with the flow's first bytes, in PendingFlowData),
// one a server reads nothing of is counted and let go. Each flight read to its end decides the
// flow: by its name, or by the flow's address when it names none; the caller records the decision,
// and a block of any flight drops the flow. The server's datagrams are read for its first answer
// to each flight being read (the connection ID it chose, or a Retry).
//
// Where the filter cannot read a flight it began (a limit of its reading, datagrams it did not see)
// the step says the bytes were lost, and the flow is dropped rather than decided by its address.
// A datagram without a long header starts no connection: once a flow is watched, the verdict shows
// the filter only long-header datagrams.
//
// Stateless but for the two stores; calls for different flows may run at once.
class QUICFlightWatch {
  public:
    // Datagrams a server reads nothing of, let go while a flow is read: past them, a flow with a
    // flight being read is dropped, and an undecided flow without one is taken for one that speaks
    // no QUIC and decided by its address (it stays watched for a flight later).
    static constexpr size_t maxUnreadDatagrams = 32;
    // The server's datagrams read for the flights being read at once: its first answers come in
    // its first datagrams.
    static constexpr size_t maxServerDatagrams = 8;
    // A long header's first bit: the datagrams a watched flow is shown.
    static constexpr uint8_t longHeaderBit = 0x80;

    struct Step {
        enum class Kind : uint8_t {
            wait,    // undecided: the filter wants the flow's next datagram (peek from the stream's start)
            pass,    // allowed before, and nothing to decide: the datagram passes
            decide,  // a flight was read to its end (or the flow speaks no QUIC): decide by name
            lost,    // the filter cannot read a flight it began: drop
        };
        Kind kind = Kind::pass;
        uint64_t peek = 0;
        // decide: the name the flight carries, none when it carries none (the flow is decided by
        // its address).
        std::optional<std::string> name = std::nullopt;
        // decide: the flow was allowed and watched before, so that this decides it again.
        bool watched = false;
        // decide: the flights read to their end, which an allowed flow is watched with.
        std::vector<AllowedQUICFlows::ReadFlight> read = {};
        LostBytesNotice::Reason reason = LostBytesNotice::Reason::cap;
    };

    QUICFlightWatch(PendingFlowData& pending, AllowedQUICFlows& watched) : pending_(pending), watched_(watched) {}

    // One datagram the client sent, at offset in the flow's outbound stream; owner is the account
    // the flow's held bytes count for.
    Step clientDatagram(const UUID& flow, uint32_t owner, int64_t offset, std::span<const uint8_t> datagram);
    // One datagram the server sent: it passes, and the flow's later long-header datagrams are shown.
    DataVerdict serverDatagram(const UUID& flow, std::span<const uint8_t> datagram, uint64_t peekSize);
    // The caller allowed the flow on a decide step: it stays watched with the step's flights.
    void allowed(const UUID& flow, const Step& decided);
    // The flow was blocked or ended: nothing of it is kept. True when it was allowed and watched.
    bool forget(const UUID& flow);

    // The verdict on a datagram of a watched flow: it passes, and later ones with a long header
    // are shown.
    static DataVerdict watchedVerdict(uint64_t pass, uint64_t peekSize);

  private:
    PendingFlowData& pending_;
    AllowedQUICFlows& watched_;
};

}  // namespace tovrin
