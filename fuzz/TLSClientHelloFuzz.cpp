// Feeds arbitrary bytes to the ClientHello reader as the first bytes of a TCP stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/TLSClientHelloParser.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    const auto outcome = TLSClientHelloParser::parse(stream);
    // Waiting is only offered while the flow may still hold more bytes.
    if (outcome.isNeedMoreData() && size >= TLSClientHelloParser::maxStreamSize) __builtin_trap();
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
    if (!(TLSClientHelloParser::parse(stream) == outcome)) __builtin_trap();
    return 0;
}
