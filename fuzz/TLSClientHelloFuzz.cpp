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

void checkHello(const ParseOutcome<TLSClientHello>& outcome, size_t size) {
    // Waiting is only offered while the flow may still hold more bytes.
    if (outcome.isNeedMoreData() && size >= TLSClientHelloParser::maxStreamSize) __builtin_trap();
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    const auto outcome = TLSClientHelloParser::parse(stream);
    checkHello(outcome, size);
    if (!(TLSClientHelloParser::parse(stream) == outcome)) __builtin_trap();

    const auto second = TLSClientHelloParser::parseAfterRetry(stream);
    checkHello(second, size);
    // A second ClientHello is read only behind a first one that the first reader reads too, or
    // may yet read.
    if (second.isParsed() && !outcome.isParsed()) __builtin_trap();

    const auto reply = TLSServerHelloParser::parse(stream);
    if (reply.isNeedMoreData() && size >= TLSServerHelloParser::maxStreamSize) __builtin_trap();
    if (!(TLSServerHelloParser::parse(stream) == reply)) __builtin_trap();
    return 0;
}
