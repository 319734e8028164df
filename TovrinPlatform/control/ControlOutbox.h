#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// The replies of one control connection that did not fit its socket, in order, until they are
// written: a reply goes straight into the socket when nothing waits before it, and behind what
// waits otherwise. Writes never wait. Not locked: its connection's lock guards it.
class ControlOutbox {
  public:
    // Writes `frame` to `socket`, or queues what does not fit; the bytes queued. Sets `broken`
    // when the socket failed.
    size_t write(int socket, std::string_view frame, bool& broken);
    // Writes what waits, as far as the socket takes it; the bytes written.
    size_t flush(int socket, bool& broken);
    // Lets go of what waits (its connection closes); the bytes let go.
    size_t clear();

    bool hasOutput() const { return sent_ < waiting_.size(); }
    size_t waitingBytes() const { return waiting_.size() - sent_; }
    // Bytes written so far, to tell a slow reader from one that stopped.
    uint64_t written() const { return written_; }

  private:
    std::string waiting_;  // from sent_ on
    size_t sent_ = 0;
    uint64_t written_ = 0;
};

}  // namespace tovrin
