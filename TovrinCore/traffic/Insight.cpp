/*
 * Builds an insight's id and writes and reads insights as JSON. The kind is a variant of
 * NewDomains or SignerChanged, written as an object with one key that names the case and holds its
 * payload. The insight puts that under "kind" beside a "date" in seconds. Reading requires exactly
 * one known case key and every required field of its payload.
 */
#include "TovrinCore/traffic/Insight.h"

#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

using json = nlohmann::json;

namespace {

constexpr const char* newDomainsCase = "newDomains";
constexpr const char* signerChangedCase = "signerChanged";

}  // namespace

std::string Insight::id() const {
    // The id of a new-domains insight depends only on the app, so two such insights for one app
    // share an id.
    if (const auto* domains = std::get_if<NewDomains>(&kind)) return "domains:" + domains->app.storageKey();
    const auto& change = std::get<SignerChanged>(kind);
    // The new signer is keyed by the storage key of an AppIdentity built from it with an empty
    // second argument, so the id combines the identifier and the signer it changed to.
    return "signer:" + change.identifier + ":" + AppIdentity(change.to, "").storageKey();
}

nlohmann::ordered_json Insight::kindToJSON(const Kind& kind) {
    using ordered_json = nlohmann::ordered_json;
    if (const auto* domains = std::get_if<NewDomains>(&kind)) {
        ordered_json payload = ordered_json::object();
        payload["app"] = domains->app.toJSON();
        payload["domains"] = domains->domains;
        payload["total"] = domains->total;
        // sinceVersion is written only when present, and reading treats it as optional, so its
        // absence survives a round trip.
        if (domains->sinceVersion) payload["sinceVersion"] = *domains->sinceVersion;
        return ordered_json{{newDomainsCase, std::move(payload)}};
    }
    const auto& change = std::get<SignerChanged>(kind);
    ordered_json payload = ordered_json::object();
    payload["identifier"] = change.identifier;
    payload["from"] = change.from.toJSON();
    payload["to"] = change.to.toJSON();
    return ordered_json{{signerChangedCase, std::move(payload)}};
}

Insight::Kind Insight::kindFromJSON(const json& value) {
    JSONFields::object(value, "Kind");
    // Keys that name no case are ignored, as for a signer; exactly one case must be named.
    const bool hasNewDomains = value.contains(newDomainsCase);
    const bool hasSignerChanged = value.contains(signerChangedCase);
    // Both case keys present, or neither, throws: an object holding both newDomains and
    // signerChanged is rejected, while an unknown key beside one case is accepted.
    if (hasNewDomains == hasSignerChanged) throw JSONFields::typeMismatch("Invalid number of keys found, expected one.");

    if (hasNewDomains) {
        const json& payload = JSONFields::object(value.at(newDomainsCase));
        NewDomains domains;
        domains.app = AppIdentity::fromJSON(JSONFields::required(payload, "app"));
        domains.domains = JSONFields::requiredStringArray(payload, "domains");
        domains.total = JSONFields::requiredInteger<int64_t>(payload, "total");
        domains.sinceVersion = JSONFields::optionalString(payload, "sinceVersion");
        return domains;
    }
    const json& payload = JSONFields::object(value.at(signerChangedCase));
    SignerChanged change;
    change.identifier = JSONFields::requiredString(payload, "identifier");
    change.from = AppIdentity::Signer::fromJSON(JSONFields::required(payload, "from"));
    change.to = AppIdentity::Signer::fromJSON(JSONFields::required(payload, "to"));
    return change;
}

nlohmann::ordered_json Insight::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["kind"] = kindToJSON(kind);
    object["date"] = JSONWriting::seconds(date);
    return object;
}

Insight Insight::fromJSON(const json& value) {
    JSONFields::object(value, "Insight");
    Insight insight{kindFromJSON(JSONFields::required(value, "kind"))};
    insight.date = JSONFields::requiredNumber(value, "date");
    return insight;
}

}  // namespace tovrin
