// Reads arbitrary bytes as one rule in JSON and builds its matcher. A rule that reads writes back
// to an equal rule; a matcher holds only a canonical domain within the label limit, lies inside
// itself and overlaps itself unless it covers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleMatcher.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto document = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;
    std::optional<Rule> rule;
    try {
        rule = Rule::fromJSON(document);
    } catch (const DecodingError&) {
        return 0;
    }
    if (!(Rule::fromJSON(rule->toJSON()) == *rule)) std::abort();

    const auto matcher = RuleMatcher::fromRule(*rule);
    if (!matcher) return 0;
    if (matcher->destination.kind() == RuleMatcher::Destination::Kind::domain) {
        const auto& name = matcher->destination.domainName();
        if (Hostname::domain(name) != name) std::abort();
        if (matcher->destination.labels() != RuleMatcher::labelCount(name)) std::abort();
        if (matcher->destination.labels() > RuleMatcher::maxDomainLabels) std::abort();
    }
    if (!matcher->isSubset(*matcher) || matcher->isStrictSubset(*matcher)) std::abort();
    // Only a matcher with an inverted port range (read from a document) covers nothing.
    const bool empty = matcher->ports && matcher->ports->lower() > matcher->ports->upper();
    if (matcher->overlaps(*matcher) == empty) std::abort();
    return 0;
}
