#include "TovrinCore/values/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovrin {

void RandomBytes::fill(std::span<uint8_t> bytes) {
    while (!bytes.empty()) {
        // Waits until the kernel's generator is seeded; a call that a signal interrupts or cuts
        // short goes on for the bytes still missing.
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::fprintf(
                stderr,
                "tovrin: the system's random source failed (%s); stopping rather than run without it\n",
                got < 0 ? std::strerror(errno) : "no bytes");
            std::abort();
        }
        bytes = bytes.subspan(static_cast<size_t>(got));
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
