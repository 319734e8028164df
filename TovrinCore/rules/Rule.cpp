#include "TovrinCore/rules/Rule.h"

#include <bit>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

using json = nlohmann::json;

namespace {

// Equal dates hash alike: -0 and +0 compare equal, so both feed the bits of +0.
void hashDate(SipHasher& hasher, Date date) {
    hasher.addU64(std::bit_cast<uint64_t>(date == 0 ? 0.0 : date));
}

// Presence first, so that an absent value and any present one hash apart.
template <class T, class Feed>
void hashOptional(SipHasher& hasher, const std::optional<T>& value, Feed feed) {
    hasher.add(value ? 1 : 0);
    if (value) feed(hasher, *value);
}

template <class T>
void hashOptional(SipHasher& hasher, const std::optional<T>& value) {
    hashOptional(hasher, value, [](SipHasher& h, const T& v) { hashAppend(h, v); });
}

}  // namespace

Rule::Rule(std::optional<AppIdentity> app, std::optional<AppIdentity::Signer> signer,
           std::optional<std::string> domain, std::optional<IPNetwork> network,
           std::optional<PortRange> ports, RuleAction action, std::optional<Date> expires,
           std::optional<Date> created)
    : app(std::move(app)),
      signer(this->app ? std::nullopt : std::move(signer)),
      domain(std::move(domain)),
      network(this->domain ? std::nullopt : network),
      ports(ports),
      action(action),
      expires(expires),
      created(created) {}

nlohmann::ordered_json Rule::toJSON(const DateCoding& dates) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Room for every field at once: the object keeps its keys in a vector whose pairs (with a const
    // key) are copied, not moved, each time it grows.
    out.get_ref<nlohmann::ordered_json::object_t&>().reserve(8);
    if (app) out["app"] = app->toJSON();
    if (signer) out["signer"] = signer->toJSON();
    if (domain) out["domain"] = *domain;
    if (network) out["network"] = network->toJSON();
    if (ports) out["ports"] = ports->toJSON();
    out["action"] = RuleActions::toJSON(action);
    if (expires) out["expires"] = dates.encode(*expires);
    if (created) out["created"] = dates.encode(*created);
    return out;
}

Rule Rule::fromJSON(const json& value, const DateCoding& dates) {
    JSONFields::object(value, "Rule");
    // Read in field order, so that the first field that fails is the one reported.
    std::optional<AppIdentity> app;
    std::optional<AppIdentity::Signer> signer;
    std::optional<IPNetwork> network;
    std::optional<PortRange> ports;
    std::optional<Date> expires, created;
    if (auto* v = JSONFields::optional(value, "app")) app = AppIdentity::fromJSON(*v);
    if (auto* v = JSONFields::optional(value, "signer")) signer = AppIdentity::Signer::fromJSON(*v);
    auto domain = JSONFields::optionalString(value, "domain");
    if (auto* v = JSONFields::optional(value, "network")) network = IPNetwork::fromJSON(*v);
    if (auto* v = JSONFields::optional(value, "ports")) ports = PortRange::fromJSON(*v);
    const RuleAction action = RuleActions::fromJSON(JSONFields::required(value, "action"));
    if (auto* v = JSONFields::optional(value, "expires")) expires = dates.decode(*v);
    if (auto* v = JSONFields::optional(value, "created")) created = dates.decode(*v);

    // Assigned after construction: a stored rule keeps both members of a precedence pair.
    Rule rule(std::move(app), std::nullopt, std::move(domain), std::nullopt, ports, action, expires, created);
    rule.signer = std::move(signer);
    rule.network = network;
    return rule;
}

void hashAppend(SipHasher& hasher, const Rule& rule) {
    hashOptional(hasher, rule.app);
    hashOptional(hasher, rule.signer);
    hashOptional(hasher, rule.domain);
    hashOptional(hasher, rule.network);
    hashOptional(hasher, rule.ports);
    hashAppend(hasher, rule.action);
    hashOptional(hasher, rule.expires, hashDate);
    hashOptional(hasher, rule.created, hashDate);
}

}  // namespace tovrin
