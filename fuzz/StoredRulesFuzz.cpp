// Reads arbitrary bytes as a rules file. Reading may refuse the file, but only with its own error;
// whatever reads must write back to bytes that read as the same rule set, and export: rules the
// filter stored that the export file could not write would block every later export.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "TovrinCore/rules/RuleExport.h"
#include "TovrinCore/rules/StoredRules.h"
#include "TovrinCore/values/EncodingError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tovrin::StoredRules;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tovrin::RuleSet rules;
    try {
        rules = StoredRules::decode(bytes);
    } catch (const StoredRules::ReadError&) {
        return 0;
    }
    if (!(StoredRules::decode(StoredRules::encode(rules)) == rules)) std::abort();
    try {
        (void)tovrin::RuleExport(rules, std::nullopt, 0).encoded();
    } catch (const tovrin::EncodingError&) {
        std::abort();
    }
    return 0;
}
