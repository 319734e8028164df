// Feeds arbitrary bytes to the HTTP Host reader as the first bytes of a TCP stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> stream(data, size);
    const auto outcome = HTTPHostParser::parse(stream);
    // Waiting is only offered while the searched window can still grow.
    if (outcome.isNeedMoreData() && size >= HTTPHostParser::maxHeaderSize) __builtin_trap();
    // Every name that comes out is a canonical domain name.
    if (outcome.isParsed() && Hostname::domain(*outcome.value()) != *outcome.value()) __builtin_trap();
    // Bytes past the searched window never change a decided answer.
    if (size > HTTPHostParser::maxHeaderSize &&
        !(HTTPHostParser::parse(stream.first(HTTPHostParser::maxHeaderSize)) == outcome)) {
        __builtin_trap();
    }
    return 0;
}
