#pragma once

#include <cstdint>
#include <span>

namespace tovrin {

// The process's one source of random bytes: the kernel's generator, read directly (getrandom), so
// that a hash key drawn at start does not set up a TLS library's generator and providers. Hash
// keys, revision counters, identifiers and list ids all draw from it. When the source fails the
// process writes why to standard error and aborts: without random hash keys every table keyed by
// outside input could be flooded, so a filter must not run that way, and a weaker fallback could
// repeat identifiers.
struct RandomBytes {
    static void fill(std::span<uint8_t> bytes);
    static uint64_t uint64();
};

}  // namespace tovrin
