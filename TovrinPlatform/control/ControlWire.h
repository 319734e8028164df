#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "TovrinCore/ControlReply.h"
#include "TovrinCore/ControlRequest.h"

namespace tovrin {

// How control requests and replies travel over the control socket. The format is ours and stable;
// a change that an older peer could misread takes a new version number.
//
// A connection opens with the filter's greeting, sent once it has checked the client's program:
// the client sends nothing before it, and the filter closes a client that does. From then on the
// filter reads frames only from the process it checked (the kernel tells it the sender of every
// byte): the client's threads may share the connection, other processes may not, not even its
// children or a process it hands the socket to.
//
// Every message is one frame: a 4-byte big-endian body length, then the body. A body longer than
// maximumBodySize (80 MiB, room for the largest list text) is refused: the reader stops at the
// length, and the writer does not write it. The filter may refuse much less from a client whose
// user may change nothing (its largest request carries a few numbers). Integers are big-endian.
// The greeting's body is the version and the kind 3, nothing more. A closing frame, the last the
// filter sends on a connection it ends for a reason the client can mend or wait out (a limit, a
// request too long or too slow, idleness), is the version, the kind 4 and the reason (u8,
// CloseReason); it may come instead of the greeting. Any other body is:
//
//   version  u8   1
//   kind     u8   1 request, 2 reply
//   id       u64  the client's number of the request; its reply carries the same number, as
//                 replies may come back in another order than the requests
//   method   u8   1 to 21, the request number of TovrinFilterXPC
//   request: the method's arguments, in declaration order
//   reply:   status u8 (0 answered, 1 not answered), then when answered the reply's values
//
// A value is a kind byte (ControlValueKind) and its payload:
//   1 unsigned 64  u64           2 signed 64  two's complement i64
//   3 number       IEEE 754 binary64 bits as u64
//   4 boolean      u8, 0 or 1
//   5 text         u32 length, then that many bytes of well-formed UTF-8
//   6 data         u8 presence (0 absent, 1 present); when present u32 length, then the bytes
//
// The values must have exactly the kinds the method's shape lists; a body that breaks any rule,
// or has bytes left after its last value, does not decode. Each message has one encoding, so
// decoding and encoding again gives the same bytes.
struct ControlWire {
    static constexpr uint8_t version = 1;
    static constexpr size_t headerSize = 4;
    static constexpr uint32_t maximumBodySize = 80u * 1024 * 1024;

    enum class Kind : uint8_t { request = 1, reply = 2, greeting = 3, closing = 4 };

    // Why the filter ends a connection. A client reads any value; those it does not know came from
    // a newer filter.
    enum class CloseReason : uint8_t {
        connections = 1,        // every place is taken (those left are kept for administrators)
        userConnections = 2,    // the user holds its share of the connections
        requestTooLong = 3,     // a request longer than this connection may send
        largeRequestsBusy = 4,  // the room for large requests arriving or handled is taken
        requestTooSlow = 5,     // a request begun did not arrive in time
        idle = 6,               // no request for longer than the idle limit
        notARequest = 7,        // bytes that are not a request
        unconfirmable = 8,      // the filter cannot tie requests to a checked program here
    };

    // Whole frames, header included. Raise EncodingError when the values do not fit the method's
    // shape, a text is not well-formed UTF-8, or the body would pass maximumBodySize.
    static std::string encode(const ControlRequest& request);
    static std::string encode(const ControlReply& reply);

    // The greeting frame, header included, and whether a body is one.
    static std::string greeting();
    static bool isGreeting(std::span<const uint8_t> body);
    // The closing frame, header included, and the reason a body gives; none when it is no closing
    // frame.
    static std::string closing(CloseReason reason);
    static std::optional<CloseReason> closingReason(std::span<const uint8_t> body);

    // Bodies without their header; none when the body is not a well-formed message of its kind.
    static std::optional<ControlRequest> decodeRequest(std::span<const uint8_t> body);
    static std::optional<ControlReply> decodeReply(std::span<const uint8_t> body);
};

}  // namespace tovrin
