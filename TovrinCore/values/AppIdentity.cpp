/*
 * Converts app identities to and from flat storage keys and JSON. A storage key prefixes the
 * identifier with the signer kind, and a team key puts the team ID between two colons. The JSON
 * holds the signer as an object with exactly one kind key, the team ID under "_0", next to the
 * identifier. A malformed key yields no identity, while malformed JSON throws from the JSONFields
 * checks.
 */
#include "TovrinCore/values/AppIdentity.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

using json = nlohmann::json;

std::string AppIdentity::storageKey() const {
    switch (signer.kind) {
        case Signer::Kind::apple:
            return "apple:" + identifier;
        case Signer::Kind::team:
            return "team:" + signer.teamID + ":" + identifier;
        case Signer::Kind::unverified:
            return "path:" + identifier;
    }
    // Reached only for a kind value outside the enum, which gives the empty key.
    return {};
}

std::optional<AppIdentity> AppIdentity::fromStorageKey(std::string_view key) {
    // Only the first colon splits, so the identifier may hold colons: "path:/a:b" gives identifier
    // "/a:b".
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view kind = key.substr(0, colon);
    const std::string_view rest = key.substr(colon + 1);
    if (kind == "apple") return AppIdentity(Signer::apple(), std::string(rest));
    if (kind == "path") return AppIdentity(Signer::unverified(), std::string(rest));
    if (kind == "team") {
        // The team ID ends at the next colon: "team:ABC:com.x" gives team "ABC" and identifier
        // "com.x".
        const auto second = rest.find(':');
        if (second == std::string_view::npos) return std::nullopt;
        return AppIdentity(Signer::team(std::string(rest.substr(0, second))),
                           std::string(rest.substr(second + 1)));
    }
    // Any other prefix, such as an empty one from ":x", names no identity.
    return std::nullopt;
}

nlohmann::ordered_json AppIdentity::Signer::toJSON() const {
    using ordered = nlohmann::ordered_json;
    switch (kind) {
        case Kind::apple:
            return ordered{{"apple", ordered::object()}};
        case Kind::team:
            return ordered{{"team", ordered{{"_0", teamID}}}};
        case Kind::unverified:
            return ordered{{"unverified", ordered::object()}};
    }
    return ordered::object();
}

AppIdentity::Signer AppIdentity::Signer::fromJSON(const json& value) {
    JSONFields::object(value, "Signer");
    int count = 0;
    // Counting first rejects both {} and an object with two kind keys before either is read; other
    // keys are ignored.
    for (const char* name : {"apple", "team", "unverified"}) count += value.contains(name) ? 1 : 0;
    if (count != 1) throw JSONFields::typeMismatch("Invalid number of keys found, expected one.");
    if (auto it = value.find("apple"); it != value.end()) {
        JSONFields::object(*it);
        return apple();
    }
    if (auto it = value.find("unverified"); it != value.end()) {
        JSONFields::object(*it);
        return unverified();
    }
    // The count check leaves only "team" here, so at() finds it.
    return team(JSONFields::requiredString(JSONFields::object(value.at("team")), "_0"));
}

nlohmann::ordered_json AppIdentity::toJSON() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out.get_ref<nlohmann::ordered_json::object_t&>().reserve(2);  // grown once, without copies
    out["signer"] = signer.toJSON();
    out["identifier"] = identifier;
    return out;
}

AppIdentity AppIdentity::fromJSON(const json& value) {
    JSONFields::object(value, "AppIdentity");
    // The signer is parsed before the identifier, so a bad signer throws before a missing
    // identifier is reported.
    Signer signer = Signer::fromJSON(JSONFields::required(value, "signer"));
    return AppIdentity(std::move(signer), JSONFields::requiredString(value, "identifier"));
}

}  // namespace tovrin
