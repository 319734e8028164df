// Drives the reading of a QUIC flow as the flow path does: the input is a run of records, each a
// byte whose low bit says who sent it (1: the server) and a two-byte length before the datagram.
// Each client datagram is read against the datagrams held of the flights still being read, the
// server's answers noted and the flights read before (OutboundInspector::readQUIC), and what the
// step says to hold is held; each server datagram is read for an answer (quicAnswer). A name found
// must be a normalised host name, and what is held stays within the reading's limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> held;
    std::vector<size_t> ends;
    std::vector<QUICFlights::Answer> answers;
    std::vector<QUICInitialAssembler::ReadFlight> read;
    size_t at = 0;
    for (int records = 0; records < 24 && at + 3 <= size; ++records) {
        const bool fromServer = (data[at] & 1) != 0;
        const size_t length = std::min<size_t>(size - at - 3, static_cast<size_t>(data[at + 1] << 8 | data[at + 2]));
        const std::span<const uint8_t> datagram(data + at + 3, length);
        at += 3 + length;
        const OutboundInspector::QUICHeld current{held, ends, answers, read};
        if (fromServer) {
            if (auto answer = OutboundInspector::quicAnswer(current, datagram)) answers.push_back(*answer);
            continue;
        }
        OutboundInspector::QUICStep step = OutboundInspector::readQUIC(current, datagram);
        if (step.inspection.isFound() && Hostname::normalize(step.inspection.name()) != step.inspection.name())
            __builtin_trap();
        if (step.inspection.kind() == SNIInspection::Kind::limitReached) break;
        // Past the limits the step says so: what it holds is never more than they allow.
        if (step.datagrams.size() > OutboundInspector::maxQUICBytes ||
            step.ends.size() > OutboundInspector::maxQUICDatagrams ||
            step.beingRead > QUICFlights::maxFlights) {
            __builtin_trap();
        }
        held = std::move(step.datagrams);
        ends = std::move(step.ends);
        for (auto& over : step.over) {
            if (read.size() < 8) read.push_back(std::move(over));
        }
    }
    return 0;
}
