// Feeds arbitrary bytes to the control socket's request reader, as one message body and as a
// stream of frames arriving in small pieces, the way a client's bytes reach the filter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "TovrinPlatform/control/ControlFrameReader.h"
#include "TovrinPlatform/control/ControlWire.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (const auto request = ControlWire::decodeRequest(bytes)) {
        // A request that reads has one encoding: writing it again gives back the same body.
        const std::string frame = ControlWire::encode(*request);
        if (frame.size() != ControlWire::headerSize + size ||
            (size > 0 && std::memcmp(frame.data() + ControlWire::headerSize, data, size) != 0)) {
            __builtin_trap();
        }
    }
    ControlFrameReader reader;
    for (size_t at = 0; at < size; at += 7) {
        reader.append(bytes.subspan(at, std::min<size_t>(7, size - at)));
        while (const auto body = reader.next()) {
            if (body->size() > ControlWire::maximumBodySize) __builtin_trap();
            (void)ControlWire::decodeRequest(*body);
        }
    }
    return 0;
}
