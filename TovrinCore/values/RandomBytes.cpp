#include "TovrinCore/values/RandomBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <openssl/rand.h>

namespace tovrin {

void RandomBytes::fill(std::span<uint8_t> bytes) {
    constexpr size_t maxChunk = std::numeric_limits<int>::max();
    while (!bytes.empty()) {
        const size_t chunk = std::min(bytes.size(), maxChunk);
        if (RAND_bytes(bytes.data(), static_cast<int>(chunk)) != 1) {
            std::fputs("tovrin: the system's random source failed; stopping rather than run without it\n",
                       stderr);
            std::abort();
        }
        bytes = bytes.subspan(chunk);
    }
}

uint64_t RandomBytes::uint64() {
    uint8_t bytes[sizeof(uint64_t)];
    fill(bytes);
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace tovrin
