/*
 * Holds the process's single SipHash key, filled from RandomBytes on first call and kept for the
 * process's lifetime.
 */
#include "TovrinCore/values/SipHasher.h"

#include "TovrinCore/values/RandomBytes.h"

namespace tovrin {

namespace {

SipKey drawProcessKey() {
    SipKey key{};
    RandomBytes::fill(key);
    return key;
}

}  // namespace

const SipKey& processSipKey() noexcept {
    static const SipKey key = drawProcessKey();
    return key;
}

}  // namespace tovrin
