#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

// Cuts a byte stream into the bodies of ControlWire frames. Bytes are added as they arrive, in
// pieces of any size; a frame whose length passes the cap makes the stream unreadable from there
// on (the peer is not speaking the protocol, or sends too much), without waiting for its body.
class ControlFrameReader {
  public:
    // The cap is the largest body accepted, at most the wire's own.
    explicit ControlFrameReader(uint32_t cap = ControlWire::maximumBodySize) : cap_(cap) {}

    void append(std::span<const uint8_t> bytes);
    // Lets go of the bodies already taken, and of the room a large one needed; bodies returned
    // before are invalid after it, as after append.
    void compact();

    // The next whole body, valid until the next append; none while it is still incomplete, and
    // always none once the stream is over the cap.
    std::optional<std::span<const uint8_t>> next();

    bool isOverCap() const { return overCap_; }
    // Bytes of an unfinished frame are held.
    bool hasPartialFrame() const { return consumed_ < buffer_.size(); }
    // The body length the unfinished frame announced; none before its header is in.
    std::optional<uint32_t> partialFrameLength() const;

  private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    uint32_t cap_;
    bool overCap_ = false;
};

}  // namespace tovrin
