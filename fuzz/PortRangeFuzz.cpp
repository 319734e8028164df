// Reads arbitrary bytes as a port range text. Whatever reads is an ordered range whose text
// reads back as the same range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TovrinCore/rules/PortRange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto range = tovrin::PortRange::fromText(text);
    if (!range) return 0;
    if (range->lower() > range->upper()) std::abort();
    if (tovrin::PortRange::fromText(range->text()) != range) std::abort();
    return 0;
}
