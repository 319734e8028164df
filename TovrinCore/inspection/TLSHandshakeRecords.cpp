/*
 * Joins the fragments of consecutive TLS records at the start of a stream into one byte vector. It
 * stops as soon as enough bytes are gathered or a bound is met, and reports which bound stopped it
 * together with the offset just past the last record consumed.
 */
#include "TovrinCore/inspection/TLSHandshakeRecords.h"

namespace tovrin {
namespace {

constexpr uint8_t changeCipherSpecType = 20;
constexpr uint8_t handshakeType = 22;
constexpr uint8_t applicationDataType = 23;
constexpr size_t recordHeaderSize = 5;
// A record's fragment is at most 2^14 + 256 bytes.
constexpr size_t maxRecordLength = 16640;

}  // namespace

TLSHandshakeRecords::Joined TLSHandshakeRecords::join(std::span<const uint8_t> stream, size_t wanted,
                                                      size_t window, size_t maxRecords,
                                                      size_t passOverAfter) {
    Joined joined;
    size_t& offset = joined.offset;
    // The total is tested only after each whole fragment, so the bytes can exceed wanted: a wanted
    // of 38 met inside a 100-byte fragment leaves all 100 bytes joined.
    for (size_t records = 0; joined.bytes.size() < wanted; ++records) {
        if (offset >= window) {
            joined.end = End::window;
            return joined;
        }
        if (records == maxRecords) {
            joined.end = End::records;
            return joined;
        }
        if (stream.size() - offset < recordHeaderSize) {
            joined.end = End::stream;
            return joined;
        }
        const uint8_t* header = stream.data() + offset;
        // The fragment length is the big-endian 16-bit value in header bytes 3 and 4; for example
        // 0x01 0x00 gives 256.
        const size_t length = (size_t{header[3]} << 8) | header[4];
        const bool passedOver = joined.bytes.size() >= passOverAfter &&
                                (header[0] == changeCipherSpecType || header[0] == applicationDataType);
        // Only major version 3 with a minor version up to 4 is read, and a passed-over record must
        // meet the same version and length checks as a handshake record.
        if ((header[0] != handshakeType && !passedOver) || header[1] != 3 || header[2] > 4 ||
            length > maxRecordLength) {
            joined.end = End::notRead;
            return joined;
        }
        // offset never passes stream.size(), because it only advances over records found whole, so
        // this subtraction cannot wrap.
        if (stream.size() - offset - recordHeaderSize < length) {
            joined.end = End::stream;
            return joined;
        }
        const auto fragment = stream.subspan(offset + recordHeaderSize, length);
        offset += recordHeaderSize + length;
        // A passed-over record moves offset and counts as walked, but adds no bytes.
        if (!passedOver) joined.bytes.insert(joined.bytes.end(), fragment.begin(), fragment.end());
    }
    joined.end = End::enough;
    return joined;
}

}  // namespace tovrin
