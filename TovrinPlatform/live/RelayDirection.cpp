/*
 * Moves one direction's bytes in non-blocking steps, each reporting a Step. While the filter
 * peeks, read keeps bytes in held_ and writeHeld sends only up to the window's limit. splice first
 * empties held_, then copies through a stack buffer until one read fills it, then moves bytes
 * through a pipe. received_ counts every byte taken from the source, and held_ from heldBegin_
 * holds the newest heldCount() of them, so heldOffset() is the stream offset of the first held
 * byte. A process-wide counter bounds how many pipes are enlarged.
 */
#include "TovrinPlatform/live/RelayDirection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace tovrin {

namespace {

constexpr size_t readChunk = 64 * 1024;
// A read that fills this many bytes shows a bulk transfer, spliced from then on.
constexpr size_t copyChunk = 16 * 1024;
constexpr size_t pipeChunk = 1024 * 1024;
// Pipes enlarged to pipeChunk at once, over all connections: bytes in a pipe are held outside the
// sockets' buffers and the kernel's limits on them, so only so many connections may hold that much.
constexpr size_t maximumLargePipes = 128;
// Each enlarged pipe adds one, and its direction's destructor takes it back.
std::atomic<size_t> largePipes = 0;

// Callers test EINTR first, so this only tells a would-block error from a real one; errno must
// still come from the failing call.
RelayDirection::Step failure() {
    return errno == EAGAIN || errno == EWOULDBLOCK ? RelayDirection::Step::wouldBlock
                                                   : RelayDirection::Step::failed;
}

}  // namespace

std::span<const uint8_t> RelayDirection::held(uint64_t begin, uint64_t end) const {
    // With received_ 100 and 30 bytes held, heldOffset is 70, so held(80, 90) starts 10 bytes past
    // heldBegin_ and spans 10.
    const size_t first = heldBegin_ + static_cast<size_t>(begin - heldOffset());
    return std::span<const uint8_t>(held_).subspan(first, static_cast<size_t>(end - begin));
}

RelayDirection::Step RelayDirection::read(int source, uint64_t until) {
    if (ended_) return Step::ended;
    if (until <= received_) return Step::wouldBlock;
    // Never reads past `until` or more than readChunk: until 1000 with 900 received asks for 100
    // bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(until - received_, readChunk));
    const size_t oldSize = held_.size();
    held_.resize(oldSize + want);
    const ssize_t count = ::recv(source, held_.data() + oldSize, want, MSG_DONTWAIT);
    // The vector is trimmed back to what arrived, so a failed or empty read leaves held_ as it
    // was.
    held_.resize(oldSize + static_cast<size_t>(std::max<ssize_t>(count, 0)));
    if (count < 0) return errno == EINTR ? Step::moved : failure();
    if (count == 0) {
        ended_ = true;
        return Step::ended;
    }
    received_ += static_cast<uint64_t>(count);
    return Step::moved;
}

RelayDirection::Step RelayDirection::writeHeld(int sink) {
    // Only bytes both read and passed are sent: with 500 received, passLimit 300 and heldOffset
    // 200, 100 bytes go out.
    const uint64_t limit = std::min(window.passLimit(), received_);
    if (limit <= heldOffset()) return Step::wouldBlock;
    const size_t want = static_cast<size_t>(limit - heldOffset());
    const ssize_t count = ::send(sink, held_.data() + heldBegin_, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count < 0) return errno == EINTR ? Step::moved : failure();
    heldBegin_ += static_cast<size_t>(count);
    if (heldBegin_ == held_.size()) {
        held_.clear();
        heldBegin_ = 0;
    } else if (heldBegin_ > held_.size() / 2) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldBegin_));
        heldBegin_ = 0;
    }
    return Step::moved;
}

RelayDirection::Step RelayDirection::copy(int source, int sink) {
    std::array<uint8_t, copyChunk> buffer;
    const ssize_t count = ::recv(source, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count < 0) return errno == EINTR ? Step::moved : failure();
    if (count == 0) {
        ended_ = true;
        return Step::moved;
    }
    const auto read = static_cast<size_t>(count);
    received_ += read;
    if (read == buffer.size()) bulk_ = true;
    const ssize_t sent = ::send(sink, buffer.data(), read, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A send that would block is not a failure; whatever the sink did not take is held, and the
    // next splice sends it through writeHeld before reading more.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Step::failed;
    const size_t written = sent > 0 ? static_cast<size_t>(sent) : 0;
    held_.insert(held_.end(), buffer.begin() + static_cast<std::ptrdiff_t>(written), buffer.begin() + count);
    return Step::moved;
}

RelayDirection::Step RelayDirection::splice(int source, int sink) {
    // Held bytes go first, so stream order survives the switch from copying to the pipe.
    if (heldCount() > 0) return writeHeld(sink);
    if (!bulk_) return ended_ ? Step::wouldBlock : copy(source, sink);
    if (!pipeRead_) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return Step::failed;
        pipeRead_ = FileDescriptor(ends[0]);
        pipeWrite_ = FileDescriptor(ends[1]);
    }
    bool moved = false;
    if (!ended_) {
        const ssize_t count = ::splice(source, nullptr, pipeWrite_.get(), nullptr, pipeChunk,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count > 0) {
            received_ += static_cast<uint64_t>(count);
            // Bytes still in the pipe keep drained() false until they reach the sink, so
            // shutDownWhenDrained waits for them.
            inPipe_ += static_cast<size_t>(count);
            moved = true;
        } else if (count == 0) {
            ended_ = true;
            moved = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            return Step::failed;
        }
    }
    if (inPipe_ > 0) {
        const ssize_t count =
            ::splice(pipeRead_.get(), nullptr, sink, nullptr, inPipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count > 0) {
            inPipe_ -= static_cast<size_t>(count);
            moved = true;
            // A bulk transfer whose sink keeps up: a larger pipe moves it in fewer steps.
            if (received_ >= pipeChunk && inPipe_ == 0) enlargePipe();
        } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return Step::failed;
        }
    }
    return moved ? Step::moved : Step::wouldBlock;
}

void RelayDirection::enlargePipe() {
    if (largePipe_) return;
    // The slot is reserved first; when the bound was already reached, or fcntl refuses the size,
    // it is given back, so the counter counts only pipes that grew.
    if (largePipes.fetch_add(1) >= maximumLargePipes) {
        largePipes.fetch_sub(1);
        return;
    }
    if (::fcntl(pipeWrite_.get(), F_SETPIPE_SZ, static_cast<int>(pipeChunk)) < 0) {
        largePipes.fetch_sub(1);
        return;
    }
    largePipe_ = true;
}

RelayDirection::~RelayDirection() {
    if (largePipe_) largePipes.fetch_sub(1);
}

bool RelayDirection::shutDownWhenDrained(int sink) {
    // Passes the end on once only, and only after the source ended and nothing is left held or in
    // the pipe.
    if (!ended_ || shutDown_ || !drained()) return false;
    ::shutdown(sink, SHUT_WR);
    shutDown_ = true;
    return true;
}

}  // namespace tovrin
