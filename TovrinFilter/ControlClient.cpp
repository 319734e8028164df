/*
 * Connects to the filter's Unix socket and runs requests over it: reader_ collects the bytes
 * received into frames, awaitGreeting holds back the first request until the greeting, send writes
 * a frame with the next id, and wait reads frames until its reply comes, keeping other replies in
 * early_. A closing frame stores its reason and sets ended_, after which nothing more is read.
 * When a write fails, drain reads what the filter sent first, so that its reason and earlier
 * replies are still found.
 */
#include "TovrinFilter/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

ControlClient::ControlClient(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, which the zeroed address already holds, so a
    // path as long as sun_path is refused.
    if (socket.native().size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), socket.native());
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is kept before close, which may change it.
        const int error = errno;
        ::close(descriptor_);
        throw std::system_error(error, std::generic_category(), socket.native());
    }
}

ControlClient::~ControlClient() { ::close(descriptor_); }

bool ControlClient::receive() {
    std::array<uint8_t, 64 * 1024> chunk;
    while (true) {
        // One read per call, of at most 64 KiB.
        const ssize_t count = ::recv(descriptor_, chunk.data(), chunk.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        // 0 means the filter closed the stream; any other failure ends it too.
        if (count <= 0) return false;
        reader_.append(std::span(chunk.data(), static_cast<size_t>(count)));
        return true;
    }
}

bool ControlClient::closes(std::span<const uint8_t> body) {
    closeReason_ = ControlWire::closingReason(body);
    if (closeReason_) ended_ = true;
    return closeReason_.has_value();
}

void ControlClient::drain() {
    while (!ended_) {
        while (const auto body = reader_.next()) {
            if (closes(*body)) return;
            auto reply = ControlWire::decodeReply(*body);
            if (!reply) break;
            early_.insert_or_assign(reply->id, std::move(*reply));
        }
        // A reader over its cap ends the connection without reading more.
        if (reader_.isOverCap() || !receive()) break;
    }
    ended_ = true;
}

bool ControlClient::awaitGreeting() {
    while (!greeted_ && !ended_) {
        if (const auto body = reader_.next()) {
            if (closes(*body)) break;
            greeted_ = ControlWire::isGreeting(*body);
            ended_ = !greeted_;
        } else if (reader_.isOverCap() || !receive()) {
            ended_ = true;
        }
    }
    return greeted_;
}

std::optional<uint64_t> ControlClient::send(TovrinFilterXPC::Method method,
                                            const std::vector<ControlValue>& arguments) {
    // The id is advanced only once the greeting came, so a request that cannot be sent leaves the
    // next id unchanged.
    const uint64_t id = nextID_;
    const std::string frame = ControlWire::encode(ControlRequest{id, static_cast<uint8_t>(method), arguments});
    if (!awaitGreeting()) return std::nullopt;
    ++nextID_;
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer fail this call instead of raising SIGPIPE in the
        // process.
        const ssize_t count = ::send(descriptor_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // The filter may have closed with a reason or sent replies before the write failed.
            drain();
            return std::nullopt;
        }
        sent += static_cast<size_t>(count);
    }
    return id;
}

std::optional<ControlReply> ControlClient::wait(uint64_t id) {
    // The reply may have come during an earlier wait or drain.
    if (const auto early = early_.find(id); early != early_.end()) {
        ControlReply reply = std::move(early->second);
        early_.erase(early);
        return reply;
    }
    if (!awaitGreeting()) return std::nullopt;
    while (!ended_) {
        while (const auto body = reader_.next()) {
            if (closes(*body)) return std::nullopt;
            auto reply = ControlWire::decodeReply(*body);
            if (!reply) {
                ended_ = true;
                return std::nullopt;
            }
            if (reply->id == id) return reply;
            // A later reply with the same id replaces the kept one.
            early_.insert_or_assign(reply->id, std::move(*reply));
        }
        if (reader_.isOverCap() || !receive()) break;
    }
    ended_ = true;
    return std::nullopt;
}

std::optional<ControlReply> ControlClient::call(TovrinFilterXPC::Method method,
                                                const std::vector<ControlValue>& arguments) {
    const auto id = send(method, arguments);
    if (!id) return std::nullopt;
    return wait(*id);
}

}  // namespace tovrin
