#include "TovrinCore/traffic/Insight.h"

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

using json = nlohmann::json;

namespace {

constexpr const char* newDomainsCase = "newDomains";
constexpr const char* signerChangedCase = "signerChanged";

}  // namespace

std::string Insight::id() const {
    if (const auto* domains = std::get_if<NewDomains>(&kind)) return "domains:" + domains->app.storageKey();
    const auto& change = std::get<SignerChanged>(kind);
    return "signer:" + change.identifier + ":" + AppIdentity(change.to, "").storageKey();
}

json Insight::kindToJSON(const Kind& kind) {
    if (const auto* domains = std::get_if<NewDomains>(&kind)) {
        json payload = json::object();
        payload["app"] = domains->app.toJSON();
        payload["domains"] = domains->domains;
        payload["total"] = domains->total;
        if (domains->sinceVersion) payload["sinceVersion"] = *domains->sinceVersion;
        return json{{newDomainsCase, std::move(payload)}};
    }
    const auto& change = std::get<SignerChanged>(kind);
    json payload = json::object();
    payload["identifier"] = change.identifier;
    payload["from"] = change.from.toJSON();
    payload["to"] = change.to.toJSON();
    return json{{signerChangedCase, std::move(payload)}};
}

Insight::Kind Insight::kindFromJSON(const json& value) {
    JSONFields::object(value, "Kind");
    // Keys that name no case are ignored, as for a signer; exactly one case must be named.
    const bool hasNewDomains = value.contains(newDomainsCase);
    const bool hasSignerChanged = value.contains(signerChangedCase);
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

json Insight::toJSON() const {
    json object = json::object();
    object["kind"] = kindToJSON(kind);
    object["date"] = date;
    return object;
}

Insight Insight::fromJSON(const json& value) {
    JSONFields::object(value, "Insight");
    Insight insight{kindFromJSON(JSONFields::required(value, "kind"))};
    insight.date = JSONFields::requiredNumber(value, "date");
    return insight;
}

}  // namespace tovrin
