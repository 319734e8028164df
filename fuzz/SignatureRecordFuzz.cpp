// Reads arbitrary bytes as a trust-store record file. A file either fails with a JSON or decoding
// error, or reads as a record with an absolute path and an identifier; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinPlatform/identity/SignatureRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto record = tovrin::SignatureRecord::fromJSON(nlohmann::json::parse(text));
        if (!record.path.starts_with('/') || record.identifier.empty()) std::abort();
        if (record.info && !record.info->is_object()) std::abort();
    } catch (const nlohmann::json::exception&) {
    } catch (const tovrin::DecodingError&) {
    }
    return 0;
}
