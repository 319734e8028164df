// Feeds arbitrary bytes to the ClientHello readers as the first bytes of a TCP stream (the first
// ClientHello, and the second one after a HelloRetryRequest), and to the reader of the server's
// first answer as the first bytes the server sent.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/inspection/TLSServerHelloParser.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

namespace {

// window: the most bytes the reader may wait for.
void checkHello(const ParseOutcome<TLSClientHello>& outcome, size_t size, size_t window) {
    // Waiting is only offered while the flow may still hold more bytes.
    if (outcome.isNeedMoreData() && size >= window) __builtin_trap();
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    const auto outcome = TLSClientHelloParser::parse(stream);
    checkHello(outcome, size, TLSClientHelloParser::maxStreamSize);
    if (!(TLSClientHelloParser::parse(stream) == outcome)) __builtin_trap();
    // A ClientHello read whole has records that end somewhere within the window.
    const auto firstEnd = TLSClientHelloParser::firstHelloEnd(stream);
    if (outcome.isParsed() &&
        (!firstEnd || *firstEnd > size || *firstEnd > TLSClientHelloParser::maxStreamSize))
        __builtin_trap();

    // The second ClientHello's window begins where the first one's records end.
    const auto second = TLSClientHelloParser::parseAfterRetry(stream);
    checkHello(second, size, 2 * TLSClientHelloParser::maxStreamSize);
    // A second ClientHello is read only behind a first one that the first reader reads too, or
    // may yet read.
    if (second.isParsed() && !outcome.isParsed()) __builtin_trap();

    const auto reply = TLSServerHelloParser::parse(stream);
    if (reply.isNeedMoreData() && size >= TLSServerHelloParser::maxStreamSize) __builtin_trap();
    if (!(TLSServerHelloParser::parse(stream) == reply)) __builtin_trap();
    return 0;
}
