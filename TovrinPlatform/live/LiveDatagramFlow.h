#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/live/LiveFlowShares.h"
#include "TovrinPlatform/provider/FilterFlow.h"
#include "TovrinPlatform/provider/FlowReporting.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"
#include "TovrinPlatform/provider/NewFlowVerdict.h"
#include "TovrinPlatform/provider/PeekWindow.h"

namespace tovrin {

// One UDP flow of the live host, from its first datagram until it stays idle. Its datagrams have
// passed already when the filter sees them; a drop stops the ones that follow.
struct LiveDatagramFlow {
    enum class Stage : uint8_t { deciding, paused, inspecting, passing, dropped };

    struct Held {
        bool outbound = true;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        // The app's end it came to or from: for the resolver's answers, that of the lookup.
        NetworkEndpoint local;
    };

    // DNS queries go to this port and answers come from it: a flow to it is one lookup.
    static constexpr uint16_t dnsPort = 53;

    UUID identifier;
    FilterFlowRef flow;
    NetworkEndpoint local;
    NetworkEndpoint remote;
    Stage stage = Stage::deciding;
    uint64_t outboundCount = 0;
    uint64_t inboundCount = 0;
    PeekWindow outboundWindow;
    PeekWindow inboundWindow;
    // Datagrams that came while the filter decided, to be shown if its verdict asks. DNS answers
    // are held whatever their number; the other datagrams only up to a count.
    std::deque<Held> held;
    size_t heldBytes = 0;
    size_t heldOthers = 0;
    // The owner it is charged to once identified, within the owner's share of the table.
    std::optional<LiveFlowShares::Owner> owner;
    FlowReporting reporting;
    double lastActivity = 0;
    // When its first datagram came: the pause limit counts from then.
    double openedAt = 0;
    std::optional<NewFlowVerdict> earlyResume;
    // While it holds answers the filter has not seen: their ticket with the host's HeldAnswers.
    uint64_t answersTicket = 0;

    // Not a socket's flow but the system resolver's answers from the server `remote`: every
    // lookup's answers are shown through it at once, whatever app asked and however long that app's
    // own flow waits for its verdict, since the names they give hold for whoever connects. The kernel
    // neither drops its datagrams nor charges them to a share; it lasts while the filter reads them.
    bool resolverAnswers = false;

    // A lookup ends once its answers were read (see LiveRedirectHost::applyNewFlowVerdict).
    bool isLookup() const { return remote.port == dnsPort && !resolverAnswers; }

    bool isOpen() const { return stage == Stage::inspecting || stage == Stage::passing; }
};

}  // namespace tovrin
