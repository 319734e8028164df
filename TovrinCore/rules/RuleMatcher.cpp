/*
 * Normalises a rule's condition into an app scope, a destination and an optional port range, and
 * answers questions about such conditions. fromRule builds a matcher and rejects conditions that
 * are unreadable or would match every flow. matches tests one flow, while isSubset, overlaps and
 * intersection compare two conditions one field at a time. The hashAppend overloads feed the same
 * fields that equality compares, so equal matchers hash alike and can be used as set keys.
 */
#include "TovrinCore/rules/RuleMatcher.h"

#include <algorithm>

#include "TovrinCore/values/Hostname.h"

namespace tovrin {

// App scope

bool RuleMatcher::AppScope::matches(const std::optional<AppIdentity>& app) const {
    // kind() is the variant index, so the enum order any, signer, app must match the order
    // monostate, Signer, AppIdentity; a flow without an identified app matches only the any scope.
    switch (kind()) {
        case Kind::any:
            return true;
        case Kind::signer:
            return app && app->signer == signerValue();
        case Kind::app:
            return app && *app == appValue();
    }
    return false;
}

// Scopes nest as any, then signer, then app: an app whose signer is S lies inside signer(S), but a
// signer scope is never inside an app scope.
bool RuleMatcher::AppScope::isSubset(const AppScope& other) const {
    switch (other.kind()) {
        case Kind::any:
            return true;
        case Kind::signer:
            return (kind() == Kind::signer && signerValue() == other.signerValue()) ||
                   (kind() == Kind::app && appValue().signer == other.signerValue());
        case Kind::app:
            return kind() == Kind::app && appValue() == other.appValue();
    }
    return false;
}

void hashAppend(SipHasher& hasher, const RuleMatcher::AppScope& scope) {
    using Kind = RuleMatcher::AppScope::Kind;
    // The kind byte comes first, and only the payload of that kind follows, so an any scope and a
    // signer scope never feed the hasher the same bytes.
    hasher.add(static_cast<uint8_t>(scope.kind()));
    if (scope.kind() == Kind::signer) hashAppend(hasher, scope.signerValue());
    if (scope.kind() == Kind::app) hashAppend(hasher, scope.appValue());
}

// Destination

bool RuleMatcher::Destination::matches(std::optional<std::string_view> host,
                                       const std::optional<IPAddress>& address) const {
    switch (kind()) {
        case Kind::any:
            return true;
        case Kind::domain:
            // A flow without a host name never matches a domain destination, even when its address
            // is known.
            return host && Hostname::isEqualOrSubdomain(*host, domainName());
        case Kind::network:
            // Likewise, a flow without an address never matches a network destination.
            return address && networkValue().contains(*address);
    }
    return false;
}

bool RuleMatcher::Destination::isSubset(const Destination& other) const {
    switch (other.kind()) {
        case Kind::any:
            return true;
        case Kind::domain:
            // A domain is inside another when it equals it or lies below it; a domain and a
            // network are never subsets of each other.
            return kind() == Kind::domain && Hostname::isEqualOrSubdomain(domainName(), other.domainName());
        case Kind::network:
            return kind() == Kind::network && networkValue().isSubset(other.networkValue());
    }
    return false;
}

bool RuleMatcher::Destination::overlaps(const Destination& other) const {
    if (kind() == Kind::any || other.kind() == Kind::any) return true;
    // A flow may carry both a name and an address, so a domain and a network can always meet.
    if (kind() != other.kind()) return true;
    // Same kind: the two meet only when nested, so two sibling domains or two disjoint networks do
    // not overlap.
    return isSubset(other) || other.isSubset(*this);
}

void hashAppend(SipHasher& hasher, const RuleMatcher::Destination& destination) {
    using Kind = RuleMatcher::Destination::Kind;
    hasher.add(static_cast<uint8_t>(destination.kind()));
    if (destination.kind() == Kind::domain) {
        hashAppend(hasher, destination.domainName());
        // The label count is hashed too, because equality of a domain destination also compares
        // it.
        hasher.addU64(static_cast<uint64_t>(destination.labels()));
    }
    if (destination.kind() == Kind::network) hashAppend(hasher, destination.networkValue());
}

// Matcher

std::optional<RuleMatcher> RuleMatcher::fromRule(const Rule& rule) {
    // The app takes precedence over the signer: a rule that has both is scoped to the single app.
    AppScope scope = rule.app      ? AppScope::app(*rule.app)
                     : rule.signer ? AppScope::signer(*rule.signer)
                                   : AppScope::any();

    Destination destination = Destination::any();
    if (rule.domain) {
        // An unreadable domain voids the rule; falling back to its network would widen it.
        auto name = Hostname::domain(*rule.domain);
        if (!name) return std::nullopt;
        // For example, "a.b.example.com" gives 4 labels, which is within maxDomainLabels (31).
        const int labels = labelCount(*name);
        if (labels > maxDomainLabels) return std::nullopt;
        destination = Destination::domain(std::move(*name), labels);
    } else if (rule.network) {
        destination = Destination::network(*rule.network);
    }

    // A rule with no app, signer, domain, network or ports would cover every flow, so it yields no
    // matcher.
    if (scope.kind() == AppScope::Kind::any && destination.kind() == Destination::Kind::any && !rule.ports) {
        return std::nullopt;
    }
    return RuleMatcher(std::move(scope), std::move(destination), rule.ports);
}

int RuleMatcher::labelCount(std::string_view text) {
    // Counts separators, so "example.com" gives 2; a trailing dot adds one more label.
    return 1 + static_cast<int>(std::count(text.begin(), text.end(), '.'));
}

bool RuleMatcher::matches(const std::optional<AppIdentity>& app, std::optional<std::string_view> domain,
                          const std::optional<IPAddress>& address, std::optional<uint16_t> port) const {
    // Cheapest test first: ports and addresses are integers, apps are compared as texts.
    if (ports && !(port && ports->contains(*port))) return false;
    // The destination is tested before the app.
    return destination.matches(domain, address) && this->app.matches(app);
}

bool RuleMatcher::isSubset(const RuleMatcher& other) const {
    // If the other restricts ports, this one must restrict them to a range inside it: 443 lies
    // inside 1 to 1024, but no port range at all is not a subset of 443.
    if (other.ports && !(ports && ports->isSubset(*other.ports))) return false;
    return app.isSubset(other.app) && destination.isSubset(other.destination);
}

bool RuleMatcher::overlaps(const RuleMatcher& other) const {
    // An absent range on either side covers every port, so ports only rule out an overlap when
    // both are present and disjoint.
    if (ports && other.ports && !ports->overlaps(*other.ports)) return false;
    // Scopes are nested or disjoint, so two of them meet exactly when one lies inside the other.
    const bool scopesMeet = app.isSubset(other.app) || other.app.isSubset(app);
    return scopesMeet && destination.overlaps(other.destination);
}

void hashAppend(SipHasher& hasher, const RuleMatcher& matcher) {
    hashAppend(hasher, matcher.app);
    hashAppend(hasher, matcher.destination);
    // The presence flag keeps a matcher without ports from hashing the same as one whose range
    // happens to write no bytes.
    hasher.add(matcher.ports ? 1 : 0);
    if (matcher.ports) hashAppend(hasher, *matcher.ports);
}

// Intersection

namespace {

std::optional<RuleMatcher::AppScope> intersectScopes(const RuleMatcher::AppScope& p,
                                                     const RuleMatcher::AppScope& q) {
    // Scopes are nested or disjoint: the inner one, when there is one, is the intersection.
    if (q.isSubset(p)) return q;
    if (p.isSubset(q)) return p;
    return std::nullopt;
}

std::optional<RuleMatcher::Destination> intersectDestinations(const RuleMatcher::Destination& p,
                                                              const RuleMatcher::Destination& q) {
    using Kind = RuleMatcher::Destination::Kind;
    // Any is the identity: the other destination is the intersection.
    if (p.kind() == Kind::any) return q;
    if (q.kind() == Kind::any) return p;
    // A name and an address range can meet in one flow, but no single destination says so.
    if (p.kind() != q.kind()) return std::nullopt;
    // For two domains, "a.example.com" and "example.com" give "a.example.com"; unrelated domains
    // give none.
    if (q.isSubset(p)) return q;
    if (p.isSubset(q)) return p;
    return std::nullopt;
}

}  // namespace

// Scope, destination and ports are intersected in turn; the first field with nothing in common
// ends the search with none.
std::optional<RuleMatcher> RuleMatcher::intersection(const RuleMatcher& other) const {
    auto scope = intersectScopes(app, other.app);
    if (!scope) return std::nullopt;
    auto shared = intersectDestinations(destination, other.destination);
    if (!shared) return std::nullopt;
    // When only one side restricts ports, its range is kept; when neither does, the result stays
    // unrestricted.
    std::optional<PortRange> range = ports ? ports : other.ports;
    if (ports && other.ports) {
        // Both restrict: the shared range, or none when the two ranges are disjoint.
        range = ports->intersection(*other.ports);
        if (!range) return std::nullopt;
    }
    return RuleMatcher(std::move(*scope), std::move(*shared), range);
}

}  // namespace tovrin
