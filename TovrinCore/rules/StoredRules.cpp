/*
 * Encodes a rule set as a versioned envelope and decodes it back. decode parses the bytes, then
 * reads only the version to choose a path: no version means a bare rule set, a version above
 * currentVersion raises newerVersion, and any other version reads the full envelope. Each parse
 * step runs inside orUnreadable, so its failure surfaces as an unreadable ReadError.
 */
#include "TovrinCore/rules/StoredRules.h"

#include "TovrinCore/values/JSONDocument.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

}  // namespace

nlohmann::ordered_json StoredRules::Envelope::toJSON() const {
    return nlohmann::ordered_json{{"version", version}, {"rules", rules.toJSON()}};
}

StoredRules::Envelope StoredRules::Envelope::fromJSON(const json& json) {
    Envelope envelope;
    envelope.version = JSONFields::requiredInteger<int64_t>(json, "version");
    envelope.rules = RuleSet::fromJSON(JSONFields::required(json, "rules"));
    return envelope;
}

StoredRules::VersionOnly StoredRules::VersionOnly::fromJSON(const json& json) {
    return VersionOnly{JSONFields::optionalInteger<int64_t>(json, "version")};
}

const char* StoredRules::ReadError::what() const noexcept {
    return kind() == Kind::newerVersion ? "the rules were written by a newer version"
                                       : "the rules file is unreadable";
}

std::string StoredRules::encode(const RuleSet& rules) {
    return JSONWriting::text(Envelope{currentVersion, rules}.toJSON());
}

RuleSet StoredRules::decode(std::string_view bytes) {
    const json document = ReadError::orUnreadable([&] { return JSONDocument::parse(bytes); });
    const VersionOnly versionOnly = ReadError::orUnreadable([&] { return VersionOnly::fromJSON(document); });
    // A document without a version, or with a null one, is read as a bare rule set with no
    // envelope.
    if (!versionOnly.version) {
        return ReadError::orUnreadable([&] { return RuleSet::fromJSON(document); });
    }
    // Checked before the envelope is read, so a newer file whose layout no longer matches is
    // reported as newer rather than unreadable: version 2 throws newerVersion(2).
    if (*versionOnly.version > currentVersion) throw ReadError::newerVersion(*versionOnly.version);
    // Versions up to the current one (0 and below included) share the one envelope layout.
    return ReadError::orUnreadable([&] { return Envelope::fromJSON(document).rules; });
}

}  // namespace tovrin
