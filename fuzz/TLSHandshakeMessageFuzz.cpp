// Feeds arbitrary bytes to the ClientHello reader as one handshake message, as QUIC CRYPTO data
// delivers it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto outcome = TLSClientHelloParser::parseHandshakeMessage(std::span<const uint8_t>(data, size));
    if (outcome.isNeedMoreData()) __builtin_trap();
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
    return 0;
}
