// Profiles documents come from the companion app and names from the user. The input is read as a
// profiles document and, whole, as a proposed profile name. A document that reads must survive
// every edit and write back equal; an accepted name must be well-formed, non-empty and short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "TovrinCore/rules/RuleProfiles.h"
#include "TovrinCore/values/DecodingError.h"

namespace {

using tovrin::RuleProfiles;
using tovrin::RuleSet;

void check(bool condition) {
    if (!condition) std::abort();
}

size_t characterCount(const std::string& text) {
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    check(U_SUCCESS(status));
    characters->setText(unicode);
    size_t count = 0;
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

void editDocument(RuleProfiles profiles) {
    check(RuleProfiles::fromJSON(nlohmann::json::parse(profiles.toJSON().dump())) == profiles);
    const bool hadProfiles = !profiles.profiles.empty();
    (void)profiles.active();
    for (const auto& profile : RuleProfiles(profiles).profiles) {
        profiles.rename(profile.id, profile.name + " 2");
        profiles.activate(profile.id, RuleSet());
        profiles.remove(profile.id);
        profiles.add(profile.name, profile.rules);
    }
    check(!hadProfiles || !profiles.profiles.empty());
}

void proposeName(std::string_view name) {
    RuleProfiles profiles("Home", RuleSet());
    const auto added = profiles.add(name, std::nullopt);
    if (!added) return;
    check(!added->name.empty());
    check(characterCount(added->name) <= RuleProfiles::maxNameLength);
    // Throws on ill-formed UTF-8, which the name check must have replaced.
    (void)profiles.toJSON().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    proposeName(bytes);
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;
    try {
        editDocument(RuleProfiles::fromJSON(document));
    } catch (const tovrin::DecodingError&) {
    }
    return 0;
}
