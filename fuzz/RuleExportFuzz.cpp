// Reads arbitrary bytes as a rules export file. Reading may refuse the bytes, but only with its own
// error. What reads can always be written again (one imported rule the writer refuses would block
// every later export), and the written file reads back to what writes the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TovrinCore/rules/RuleExport.h"
#include "TovrinCore/values/EncodingError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tovrin::RuleExport;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RuleExport read;
    try {
        read = RuleExport::fromDecoding(bytes);
    } catch (const RuleExport::ReadError&) {
        return 0;
    }
    std::string written;
    try {
        written = read.encoded();
    } catch (const tovrin::EncodingError&) {
        std::abort();
    }
    // Sub-seconds are dropped by the first writing, so only the second reading must be exact.
    const RuleExport again = RuleExport::fromDecoding(written);
    if (again.encoded() != written) std::abort();
    if (RuleExport::fromDecoding(again.encoded()) != again) std::abort();
    return 0;
}
