#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrin {

// Cuts a byte stream into the bodies of ControlWire frames. Bytes are added as they arrive, in
// pieces of any size; a frame whose length passes the cap makes the stream unreadable from there
// on (the peer is not speaking the protocol, or sends too much), without waiting for its body.
class ControlFrameReader {
  public:
    void append(std::span<const uint8_t> bytes);

    // The next whole body, valid until the next append; none while it is still incomplete, and
    // always none once the stream is over the cap.
    std::optional<std::span<const uint8_t>> next();

    bool isOverCap() const { return overCap_; }
    // Bytes of an unfinished frame are held.
    bool hasPartialFrame() const { return consumed_ < buffer_.size(); }

  private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    bool overCap_ = false;
};

}  // namespace tovrin
