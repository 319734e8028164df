#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "TovrinPlatform/provider/PeekWindow.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// One direction of a relayed TCP connection: the bytes read from one socket and written to the
// other. While the filter looks at them they are read into memory and held until it lets them
// pass. Once it no longer looks, they are copied through a small buffer until a read fills it,
// since most connections move a few kilobytes, which a pipe would cost more than; from then on
// they move socket to socket through a pipe (splice), never copied through the process. The pipe
// grows for a bulk transfer whose sink keeps up, within a bound on such pipes over all connections.
class RelayDirection {
  public:
    // What one step of moving bytes did.
    enum class Step { moved, wouldBlock, ended, failed };

    RelayDirection() = default;
    RelayDirection(const RelayDirection&) = delete;
    RelayDirection& operator=(const RelayDirection&) = delete;
    ~RelayDirection();

    PeekWindow window;

    // Payload bytes read from the source so far.
    uint64_t received() const { return received_; }
    // The source sent its end of stream, and the sink was told once everything reached it.
    bool ended() const { return ended_; }
    bool shutDown() const { return shutDown_; }
    // Nothing read is left on its way to the sink.
    bool drained() const { return heldCount() == 0 && inPipe_ == 0; }
    size_t heldCount() const { return held_.size() - heldBegin_; }

    // The held bytes of [begin, end), which must lie in what was read and not yet written.
    std::span<const uint8_t> held(uint64_t begin, uint64_t end) const;

    // Reads into memory up to stream offset `until`.
    Step read(int source, uint64_t until);
    // Writes the held bytes the window lets pass.
    Step writeHeld(int sink);
    // Moves bytes from source to sink: copied while they come in small reads, then through the
    // pipe, made on first use.
    Step splice(int source, int sink);
    // Passes the end of stream on once everything reached the sink; true when it did now.
    bool shutDownWhenDrained(int sink);
    // The end of stream, reached without reading (the source failed or was abandoned).
    void markEnded() { ended_ = true; }

  private:
    // One read's bytes copied to the sink; those it does not take now are held.
    Step copy(int source, int sink);
    // A transfer the pipe limits gets a pipe of 1 MiB, while few connections hold one.
    void enlargePipe();
    uint64_t heldOffset() const { return received_ - heldCount(); }

    std::vector<uint8_t> held_;
    size_t heldBegin_ = 0;
    uint64_t received_ = 0;
    bool ended_ = false;
    bool shutDown_ = false;
    bool bulk_ = false;  // a read filled the copy buffer: spliced from then on
    FileDescriptor pipeRead_;
    FileDescriptor pipeWrite_;
    size_t inPipe_ = 0;
    bool largePipe_ = false;
};

}  // namespace tovrin
