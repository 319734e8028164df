#include "TovrinCore/values/SipHasher.h"

#include <cstdlib>

#include <openssl/rand.h>

namespace tovrin {

namespace {

SipKey drawProcessKey() {
    SipKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        // Without a random key every table keyed by outside input could be flooded; a filter
        // must not run that way.
        std::abort();
    }
    return key;
}

}  // namespace

const SipKey& processSipKey() noexcept {
    static const SipKey key = drawProcessKey();
    return key;
}

}  // namespace tovrin
