#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

namespace tovrin {

// One direction of a TCP connection put back in order. Segments arrive by sequence number in any
// order, repeated or overlapping; the stream's bytes come out once each, in order, with their
// offset from the stream's start. Sequence numbers wrap, so streams longer than 4 GiB keep their
// offsets.
//
// What never arrives is skipped rather than waited for without end: bytes the capture cut off, a
// hole that stays open while too much is held after it, every hole once bytes are only counted,
// and every hole at flush(). Output after a skip starts beyond the end of the output before it.
// Bytes far beyond any TCP window are not taken.
class StreamReassembler {
  public:
    // Bytes of the stream from `offset` on.
    using Sink = absl::FunctionRef<void(uint64_t offset, std::span<const uint8_t> bytes)>;

    struct Limits {
        // Segments held beyond a hole, and their bytes, before the hole is given up.
        size_t heldSegments = 1024;
        size_t heldBytes = 256 * 1024;
    };
    // Farther ahead of the stream's position than the bytes in flight of any real TCP window.
    static constexpr uint64_t maxAhead = uint64_t{64} << 20;

    explicit StreamReassembler(Limits limits) : limits_(limits) {}

    // The stream's first byte has this sequence number.
    void start(uint32_t firstSequence);
    bool started() const { return started_; }

    // From now on bytes are only counted: nothing is held or handed to a sink, and no hole is
    // waited for.
    void stopKeepingBytes();
    bool keepsBytes() const { return keepsBytes_; }

    // One segment: the sequence number of its first byte, the bytes captured and its length on the
    // wire (at least as many). Bytes that now follow in order go to the sink.
    void add(uint32_t sequence, std::span<const uint8_t> captured, uint32_t length, Sink sink);
    // Gives up every hole: whatever is held goes to the sink.
    void flush(Sink sink);

    // Stream bytes accounted for so far, skipped ones included: the offset of the next byte.
    uint64_t position() const { return position_; }
    // The offset a sequence number stands for, read near the current position.
    int64_t offsetOf(uint32_t sequence) const;

  private:
    struct Held {
        std::vector<uint8_t> bytes;  // captured; empty once bytes are no longer kept
        uint64_t length = 0;         // on the wire
    };

    void take(uint64_t offset, std::span<const uint8_t> captured, uint64_t length, Sink sink);
    void drain(Sink sink);

    Limits limits_;
    bool started_ = false;
    bool keepsBytes_ = true;
    uint32_t firstSequence_ = 0;
    uint64_t position_ = 0;
    std::map<uint64_t, Held> held_;  // by offset
    size_t heldBytes_ = 0;
};

}  // namespace tovrin
