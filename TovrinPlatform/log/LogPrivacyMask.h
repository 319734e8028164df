#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace tovrin {

// How private values (domains, addresses) appear in written lines: as a short keyed hash, so
// that lines about the same value can be matched up without the value being readable, or in
// clear once private-data logging is switched on.
//
// The hash is HMAC-SHA-256 under a key drawn at random for each process, so a hash cannot be
// reversed by hashing guessed names, and hashes of different runs do not match.
class LogPrivacyMask {
  public:
    using Key = std::array<uint8_t, 32>;

    LogPrivacyMask(const Key& key, bool showPrivate);
    // A mask under a fresh random key.
    static LogPrivacyMask random(bool showPrivate);

    bool showsPrivate() const { return showPrivate_; }

    // The value as a line shows it: "<mask.hash: 'B64'>", B64 being the base64 of the first 12
    // bytes of the HMAC of the value; the value itself when private data is shown.
    std::string show(std::string_view value) const;

  private:
    // An HMAC keyed once, on the first value hashed: setting up the TLS library's algorithms
    // takes some MiB, which a process should not hold while it starts (nor ever, when it shows
    // private data or hashes nothing). Copies of a mask share it.
    struct Keyed {
        Key key;
        std::once_flag once;
        std::unique_ptr<evp_mac_ctx_st, void (*)(evp_mac_ctx_st*)> context{nullptr, nullptr};
    };
    const evp_mac_ctx_st& keyedContext() const;

    // Each hash starts from a copy of the keyed HMAC, which spares looking the algorithms up and
    // keying again for every value.
    std::shared_ptr<Keyed> keyed_;
    bool showPrivate_;
};

}  // namespace tovrin
