// Insights reach the companion app as JSON. The input is read as one insight, as a list of them (a
// reply) and as a bare kind; whatever reads must write back to JSON that reads as an equal value,
// and its id must name its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/Insight.h"
#include "TovrinCore/values/DecodingError.h"

namespace {

using json = nlohmann::json;

void check(bool condition) {
    if (!condition) std::abort();
}

void readInsight(const json& value) {
    try {
        const auto insight = tovrin::Insight::fromJSON(value);
        check(tovrin::Insight::fromJSON(json::parse(insight.toJSON().dump())) == insight);
        const std::string id = insight.id();
        const bool domains = std::holds_alternative<tovrin::Insight::NewDomains>(insight.kind);
        check(id.rfind(domains ? "domains:" : "signer:", 0) == 0);
    } catch (const tovrin::DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto document = json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;
    readInsight(document);
    if (document.is_array()) {
        for (const json& element : document) readInsight(element);
    }
    try {
        const auto kind = tovrin::Insight::kindFromJSON(document);
        check(tovrin::Insight::kindFromJSON(json::parse(tovrin::Insight::kindToJSON(kind).dump())) == kind);
    } catch (const tovrin::DecodingError&) {
    }
    return 0;
}
