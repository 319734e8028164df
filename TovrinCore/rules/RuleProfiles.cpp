#include "TovrinCore/rules/RuleProfiles.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm.h>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

// Ill-formed UTF-8 becomes U+FFFD, so a stored name is always well-formed text.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// White space and line breaks (the Unicode White_Space property) removed from both ends.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const UChar32 c = text.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    return icu::UnicodeString(text, start, end - start);
}

// The first `count` grapheme clusters (user-perceived characters) of the text.
icu::UnicodeString prefixOfCharacters(const icu::UnicodeString& text, size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters)
        throw std::runtime_error("ICU character break iterator unavailable");
    characters->setText(text);
    int32_t end = characters->first();
    for (size_t i = 0; i < count; ++i) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return icu::UnicodeString(text, 0, end);
}

// Equal without regard to case: full case folding, with canonically equivalent forms (a letter
// with a combining accent and its precomposed form) equal as well.
bool equalIgnoringCase(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t order = unorm_compare(a.getBuffer(), a.length(), b.getBuffer(), b.length(),
                                        U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

}  // namespace

RuleProfiles::RuleProfiles(std::string firstName, RuleSet rules) : activeID(UUID::random()) {
    profiles.emplace_back(activeID, std::move(firstName), std::move(rules));
}

std::optional<RuleProfile> RuleProfiles::active() const {
    for (const auto& profile : profiles) {
        if (profile.id == activeID) return profile;
    }
    if (profiles.empty()) return std::nullopt;
    return profiles.front();
}

std::optional<RuleProfile> RuleProfiles::add(std::string_view name, const std::optional<RuleSet>& copying) {
    if (!canAdd()) return std::nullopt;
    auto accepted = checkedName(name, std::nullopt);
    if (!accepted) return std::nullopt;
    profiles.emplace_back(UUID::random(), std::move(*accepted), copying.value_or(RuleSet()));
    return profiles.back();
}

bool RuleProfiles::rename(const UUID& id, std::string_view name) {
    RuleProfile* target = profile(id);
    if (!target) return false;
    auto accepted = checkedName(name, id);
    if (!accepted) return false;
    target->name = std::move(*accepted);
    return true;
}

bool RuleProfiles::remove(const UUID& id) {
    if (id == activeID) return false;
    const auto matching =
        std::count_if(profiles.begin(), profiles.end(), [&](const RuleProfile& p) { return p.id == id; });
    // A document whose activeID names no profile could otherwise lose its last profile, and
    // then there would be no rule set left to switch to.
    if (matching == 0 || static_cast<size_t>(matching) == profiles.size()) return false;
    std::erase_if(profiles, [&](const RuleProfile& p) { return p.id == id; });
    return true;
}

std::optional<RuleSet> RuleProfiles::activate(const UUID& id, const RuleSet& current) {
    if (id == activeID) return std::nullopt;
    RuleProfile* next = profile(id);
    if (!next) return std::nullopt;
    RuleSet saved = next->rules;
    store(current);
    activeID = id;
    return saved;
}

void RuleProfiles::store(const RuleSet& rules) {
    if (RuleProfile* current = profile(activeID)) current->rules = rules;
}

nlohmann::ordered_json RuleProfiles::toJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& profile : profiles) list.push_back(profile.toJSON());
    return nlohmann::ordered_json{{"profiles", std::move(list)}, {"activeID", activeID.toJSON()}};
}

RuleProfiles RuleProfiles::fromJSON(const json& json) {
    const auto& list = JSONFields::required(json, "profiles");
    if (!list.is_array()) throw JSONFields::typeMismatch("Expected to decode Array for key \"profiles\".");
    std::vector<RuleProfile> profiles;
    profiles.reserve(list.size());
    for (const auto& profile : list) profiles.push_back(RuleProfile::fromJSON(profile));
    return RuleProfiles(std::move(profiles), UUID::fromJSON(JSONFields::required(json, "activeID")));
}

std::optional<std::string> RuleProfiles::checkedName(std::string_view proposed,
                                                     const std::optional<UUID>& excluding) const {
    // The cut is not trimmed again: a name whose last kept character is a space keeps it.
    const icu::UnicodeString name = prefixOfCharacters(trimmed(unicode(proposed)), maxNameLength);
    if (name.isEmpty()) return std::nullopt;
    for (const auto& profile : profiles) {
        if (excluding && profile.id == *excluding) continue;
        if (equalIgnoringCase(name, unicode(profile.name))) return std::nullopt;
    }
    std::string accepted;
    name.toUTF8String(accepted);
    return accepted;
}

RuleProfile* RuleProfiles::profile(const UUID& id) {
    auto it =
        std::find_if(profiles.begin(), profiles.end(), [&](const RuleProfile& p) { return p.id == id; });
    return it == profiles.end() ? nullptr : &*it;
}

}  // namespace tovrin
