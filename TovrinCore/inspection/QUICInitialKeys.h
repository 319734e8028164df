#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "TovrinCore/inspection/AES128.h"

namespace tovrin {

// The Initial packet-protection keys of a QUIC connection. Anyone can derive them from the
// version's published salt and the Destination Connection ID the client chose, which is what lets
// the filter read the server name out of the first packet. The client's keys open what the client
// sends; the server's open the server's first Initial, which names the connection ID the client
// moves to.
struct QUICInitialKeys {
    enum class Version { v1, v2 };
    enum class Sender { client, server };

    static constexpr uint32_t v1Number = 0x00000001;
    static constexpr uint32_t v2Number = 0x6B3343CF;

    std::array<uint8_t, 16> key{};  // AES-128-GCM key of the payload
    std::array<uint8_t, 12> iv{};   // combined with the packet number into each packet's nonce
    AES128 headerProtection;        // keyed with the header-protection key

    // The Initial keys of sender for this version and the Destination Connection ID of the client's
    // first Initial (at most 20 bytes on the wire; any length derives). None only when the
    // header-protection cipher cannot be made.
    static std::optional<QUICInitialKeys> make(Version version, std::span<const uint8_t> connectionID,
                                               Sender sender = Sender::client);
};

}  // namespace tovrin
