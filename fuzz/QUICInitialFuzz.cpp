// Feeds arbitrary bytes to the QUIC Initial reader as datagrams: whole, and cut in two and fed to
// one assembler in turn, or joined with their boundary as a flow's held bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

namespace {

void checkName(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    {
        QUICInitialAssembler assembler;
        checkName(assembler.consume(input));
    }
    if (size >= 2) {
        // The first byte chooses where the rest is cut into two datagrams.
        const auto rest = input.subspan(1);
        const size_t cut = rest.size() * data[0] / 256;
        QUICInitialAssembler assembler;
        checkName(assembler.consume(rest.first(cut)));
        checkName(assembler.consume(rest.subspan(cut)));
        const size_t ends[] = {cut};
        const auto inspection = OutboundInspector::quic(rest, ends);
        if (inspection.isFound() && Hostname::normalize(inspection.name()) != inspection.name())
            __builtin_trap();
    }
    const auto inspection = OutboundInspector::quic(input);
    if (inspection.isFound() && Hostname::normalize(inspection.name()) != inspection.name()) __builtin_trap();
    return 0;
}
