#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin {

// The handshake bytes that the TLS records at the start of a stream carry, joined as a receiver
// joins them. Records are walked while they begin within `window` bytes of the stream, and at
// most maxRecords of them; an empty handshake record is passed over, as common libraries do, and
// counts as a record walked.
struct TLSHandshakeRecords {
    // Why the walk stopped.
    enum class End : uint8_t {
        enough,   // the bytes hold at least as many as were wanted
        stream,   // the stream ends before the next record is whole
        window,   // the next record begins at or beyond the window
        records,  // as many records as allowed were walked
        notRead,  // a record no receiver reads there: another type, a bad version or length
    };

    struct Joined {
        std::vector<uint8_t> bytes;
        End end = End::stream;
        // Where the records walked end in the stream.
        size_t offset = 0;
    };

    // Joins the handshake fragments until they hold `wanted` bytes. Once they hold passOverAfter
    // bytes, change_cipher_spec and application_data records are passed over, as a server drops
    // them while it waits for the ClientHello that follows a HelloRetryRequest (the compatibility
    // change_cipher_spec, and early data it rejected); noPassingOver keeps every such record.
    static constexpr size_t noPassingOver = SIZE_MAX;
    static Joined join(std::span<const uint8_t> stream, size_t wanted, size_t window, size_t maxRecords,
                       size_t passOverAfter);
};

}  // namespace tovrin
