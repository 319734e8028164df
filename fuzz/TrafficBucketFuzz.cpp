// Timeline answers reach the companion app as JSON. A bucket that reads must write back to JSON
// that reads as the same bucket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/values/DecodingError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;
    try {
        const auto bucket = tovrin::TrafficBucket::fromJSON(document);
        const auto again = tovrin::TrafficBucket::fromJSON(nlohmann::json::parse(bucket.toJSON().dump()));
        if (!(again == bucket)) std::abort();
    } catch (const tovrin::DecodingError&) {
    }
    return 0;
}
