#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "TovrinPlatform/provider/DataVerdict.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/FlowReporting.h"
#include "TovrinPlatform/provider/PeekWindow.h"
#include "TovrinPlatform/replay/ReplayFlowKey.h"
#include "TovrinPlatform/replay/StreamReassembler.h"

namespace tovrin {

// One flow of a capture replay: where the filter's verdicts left it, and for each direction the
// bytes the host still holds for the filter and the window of bytes the filter asked to see.
struct ReplayFlow {
    enum class State : uint8_t {
        inspecting,  // the filter looks at one direction or both
        passing,     // allowed: bytes are only counted
        dropped,
        paused,      // paused and never resumed
        unfiltered,  // the filter's settings do not cover it
    };

    // Bytes of one direction, held until the filter's window (a PeekWindow) shows or passes them.
    class Direction {
      public:
        // Bytes to show and the offset of the first.
        struct Delivery {
            uint64_t offset = 0;
            std::span<const uint8_t> bytes;
        };

        explicit Direction(StreamReassembler::Limits limits) : stream(limits) {}

        // TCP only: the direction's stream in order.
        StreamReassembler stream;
        // Payload bytes so far, for reports.
        uint64_t count = 0;
        // Where the sender's FIN ends the stream, once seen; ended once the stream reached it.
        std::optional<int64_t> finOffset;
        bool ended = false;

        bool filtering() const { return window_.filtering(); }
        // The direction's end is told to the filter (PeekWindow::hearsEnd).
        bool hearsEnd() const { return window_.hearsEnd(); }
        bool wantsMore() const { return window_.filtering() && window_.shown() < window_.limit(); }
        // Some of the direction's bytes went on: a verdict let them pass, or it passes unseen.
        bool passedAny() const { return std::min(count, window_.passLimit()) > 0; }

        // The filter wants to see the first `peek` bytes.
        void startFiltering(uint64_t peek);
        // From now on the direction passes unseen: nothing is held.
        void stopFiltering();
        // Bytes at `offset` kept to be shown, unless `cap` bytes are held already (they then pass
        // unseen, leaving a gap the filter sees in the offsets).
        void keep(uint64_t offset, std::span<const uint8_t> bytes, size_t cap);
        // The next bytes within the window: a whole datagram, or stream bytes up to the window's end
        // (starting after a gap when bytes were lost). Valid until markShown; scratch joins chunks.
        std::optional<Delivery> next(bool datagrams, std::vector<uint8_t>& scratch) const;
        void markShown(const Delivery& delivery);
        // A data verdict: `passBytes` more bytes go through, then the filter wants to see
        // `peekBytes` more, of the datagrams only those it selects (PeekWindow). False when it wants
        // nothing new, so the direction passes unseen (its end told when endWanted).
        bool passAndPeek(const DataVerdict::PassPeek& verdict);
        // A datagram at offset that the filter does not want to see, with nothing held before it,
        // passes unseen (PeekWindow::skips): true when it did.
        bool skips(uint64_t offset, std::span<const uint8_t> datagram) {
            return held_.empty() && window_.skips(offset, datagram);
        }

      private:
        struct Chunk {
            uint64_t offset = 0;  // of bytes[begin]
            std::vector<uint8_t> bytes;
            size_t begin = 0;
            size_t size() const { return bytes.size() - begin; }
            uint64_t end() const { return offset + size(); }
        };

        void discardBefore(uint64_t offset);
        // Nothing more is held or shown.
        void letGoOfHeld();

        PeekWindow window_;
        std::deque<Chunk> held_;
        size_t heldBytes_ = 0;
    };

    ReplayFlow(ReplayFlowKey key, FilterFlowRef flow, uint64_t number, StreamReassembler::Limits limits)
        : key(key), flow(std::move(flow)), number(number), outbound(limits), inbound(limits) {}

    ReplayFlowKey key;
    FilterFlowRef flow;
    uint64_t number;  // in the order flows began
    State state = State::inspecting;
    uint32_t openingSequence = 0;  // TCP: the SYN's
    Direction outbound;
    Direction inbound;
    FlowReporting reporting;
    double lastActivity = 0;

    bool isTCP() const { return key.protocol == FilterFlow::tcp; }
    bool isOpen() const { return state == State::inspecting || state == State::passing; }
    // Some of its bytes went on: a datagram flow's first datagram always has (datagrams cannot be
    // held up), a connection's once a verdict let bytes of either direction pass.
    bool movedAny() const { return !isTCP() || outbound.passedAny() || inbound.passedAny(); }
    // The filter allowed or dropped the flow: neither direction is looked at any more.
    void pass();
    void drop();
    // A direction stopped filtering: the flow passes once neither filters nor waits to be heard
    // ending.
    void settle();
};

}  // namespace tovrin
