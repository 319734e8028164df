#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/ControlReply.h"
#include "TovrinCore/TovrinFilterXPC.h"
#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

// A client's end of the filter's control socket (ControlWire over a Unix stream socket): it waits
// for the filter's greeting before its first request, numbers its requests in order and matches
// each reply to its request, as replies may come back in another order. Calls block; a client is
// used by one thread at a time, and only by the process that connected.
class ControlClient {
  public:
    // Connects; raises std::system_error when nothing listens at the path or it cannot be reached.
    explicit ControlClient(const std::filesystem::path& socket);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Sends a request, once the filter greeted this client; its id, or none when the connection is
    // closed. Raises EncodingError when
    // the arguments do not fit the method or are too large to send.
    std::optional<uint64_t> send(TovrinFilterXPC::Method method, const std::vector<ControlValue>& arguments);
    // Waits for the reply to request `id`, keeping replies to other requests for their own
    // waits; none when the connection closed first (the filter refused this client or went away)
    // or sent something that is not a reply.
    std::optional<ControlReply> wait(uint64_t id);
    // send, then wait.
    std::optional<ControlReply> call(TovrinFilterXPC::Method method, const std::vector<ControlValue>& arguments);

    // Whether the filter closed the connection without greeting this client and without a
    // reason: it refused the program (or was stopping).
    bool wasRefused() const { return ended_ && !greeted_ && !closeReason_; }
    // The reason the filter gave for ending the connection (a limit, a request it would not
    // read), once the connection ended with one.
    std::optional<ControlWire::CloseReason> closeReason() const { return closeReason_; }

  private:
    // Reads until the greeting; false when the connection ends or something else comes first.
    bool awaitGreeting();
    // Reads more of the stream; false when it ended.
    bool receive();
    // Whether the body is the filter's closing frame; keeps its reason and ends the connection.
    bool closes(std::span<const uint8_t> body);
    // Reads what the filter sent before it ended a connection this client could not write to,
    // for its reason and the replies that came first.
    void drain();

    int descriptor_ = -1;
    bool greeted_ = false;
    uint64_t nextID_ = 1;
    bool ended_ = false;
    std::optional<ControlWire::CloseReason> closeReason_;
    ControlFrameReader reader_;
    absl::flat_hash_map<uint64_t, ControlReply> early_;
};

}  // namespace tovrin
