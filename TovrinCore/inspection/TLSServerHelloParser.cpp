/*
 * Tells from the server's first bytes whether it sent a ServerHello or a HelloRetryRequest. It
 * joins handshake records until the 38 bytes up to the end of the random are held, then compares
 * that random with the fixed HelloRetryRequest value. The type and the length are checked on
 * whatever bytes are already joined, so a wrong first message is refused without waiting for more
 * data.
 */
#include "TovrinCore/inspection/TLSServerHelloParser.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "TovrinCore/inspection/TLSHandshakeRecords.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<TLSServerHelloParser::Reply>;

constexpr uint8_t serverHelloType = 2;
// The handshake header (4 bytes), legacy_version (2) and random (32).
constexpr size_t bytesRead = 4 + 2 + 32;
constexpr size_t randomOffset = 4 + 2;
// A HelloRetryRequest is a ServerHello whose random is SHA-256("HelloRetryRequest").
constexpr std::array<uint8_t, 32> helloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

Outcome TLSServerHelloParser::parse(std::span<const uint8_t> stream) {
    // There is no record-count bound and no passing over: every record within maxStreamSize bytes
    // must be a handshake record.
    const TLSHandshakeRecords::Joined joined = TLSHandshakeRecords::join(
        stream, bytesRead, maxStreamSize, SIZE_MAX, TLSHandshakeRecords::noPassingOver);
    const std::vector<uint8_t>& bytes = joined.bytes;
    // Refused as soon as the first joined byte is known, even while the rest is still missing.
    if (!bytes.empty() && bytes[0] != serverHelloType) return Outcome::invalid();
    if (bytes.size() >= 4) {
        const size_t length = (size_t{bytes[1]} << 16) | (size_t{bytes[2]} << 8) | bytes[3];
        // The 24-bit body length must cover legacy_version and random, which is 34 bytes; a
        // shorter message cannot carry them, even if more bytes follow.
        if (length < bytesRead - 4) return Outcome::invalid();
    }
    switch (joined.end) {
        case TLSHandshakeRecords::End::enough:
            break;
        case TLSHandshakeRecords::End::stream:
            // A stream that stops partway through a record is awaited until it holds maxStreamSize
            // bytes; from then on it is invalid.
            return stream.size() < maxStreamSize ? Outcome::needMoreData() : Outcome::invalid();
        case TLSHandshakeRecords::End::window:
        case TLSHandshakeRecords::End::records:
        case TLSHandshakeRecords::End::notRead:
            return Outcome::invalid();
    }
    // End::enough guarantees at least 38 joined bytes, so all 32 bytes compared from offset 6 are
    // present.
    const bool retry = std::equal(helloRetryRequestRandom.begin(), helloRetryRequestRandom.end(),
                                  bytes.begin() + randomOffset);
    return Outcome::parsed(retry ? Reply::helloRetryRequest : Reply::serverHello);
}

}  // namespace tovrin
