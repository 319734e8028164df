/*
 * Keeps one connection's replies in order on a socket that never blocks. write sends a frame at
 * once when nothing waits, and otherwise queues it, or queues what the socket did not take. flush
 * later sends the queue from sent_ on. clear drops the queue. written_ counts every byte the
 * socket took. sendNow tries again after EINTR and reports a full socket as 0, so neither caller
 * waits.
 */
#include "TovrinPlatform/control/ControlOutbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace tovrin {

namespace {

// Bytes the socket took; 0 when it takes no more now; -1 when it failed.
ssize_t sendNow(int socket, std::string_view bytes) {
    while (true) {
        const ssize_t count = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0) return count;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

size_t ControlOutbox::write(int socket, std::string_view frame, bool& broken) {
    size_t sent = 0;
    if (!hasOutput()) {
        const ssize_t count = sendNow(socket, frame);
        if (count < 0) {
            broken = true;
            return 0;
        }
        sent = static_cast<size_t>(count);
        written_ += sent;
        if (sent == frame.size()) return 0;
        // Nothing waits, so the queue starts over at offset zero. For example, if the socket takes
        // 60 of a 100-byte frame, 40 bytes are queued and write returns 40.
        waiting_.clear();
        sent_ = 0;
    }
    waiting_.append(frame.substr(sent));
    return frame.size() - sent;
}

size_t ControlOutbox::flush(int socket, bool& broken) {
    size_t total = 0;
    while (hasOutput()) {
        const ssize_t count = sendNow(socket, std::string_view(waiting_).substr(sent_));
        // A failed send sets broken but keeps what waits; clear is the way to drop it.
        if (count < 0) broken = true;
        if (count <= 0) break;
        sent_ += static_cast<size_t>(count);
        written_ += static_cast<uint64_t>(count);
        total += static_cast<size_t>(count);
    }
    // Sent in full: its memory goes back.
    if (!hasOutput() && !waiting_.empty()) clear();
    return total;
}

size_t ControlOutbox::clear() {
    const size_t dropped = waitingBytes();
    waiting_ = {};
    sent_ = 0;
    return dropped;
}

}  // namespace tovrin
