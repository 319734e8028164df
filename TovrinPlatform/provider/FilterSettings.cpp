/*
 * Finds what filter settings do with an outbound flow: actionForOutbound tries the rules in order,
 * and covers matches a rule's direction, protocol and remote network against the flow.
 */
#include "TovrinPlatform/provider/FilterSettings.h"

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

namespace {

// None when the flow has no remote endpoint or its host is a name.
std::optional<IPAddress> remoteAddress(const FilterFlow& flow) {
    if (!flow.remoteEndpoint) return std::nullopt;
    if (const auto* v4 = std::get_if<NetworkEndpoint::IPv4>(&flow.remoteEndpoint->host)) {
        return IPAddress::fromBytes(*v4);
    }
    if (const auto* v6 = std::get_if<NetworkEndpoint::IPv6>(&flow.remoteEndpoint->host)) {
        return IPAddress::fromBytes(*v6);
    }
    return std::nullopt;
}

bool covers(const FilterSettings::NetworkRule& rule, const FilterFlow& flow) {
    // An inbound rule never covers an outbound flow; rules for any direction or outbound do.
    if (rule.direction == FilterSettings::Direction::inbound) return false;
    if (rule.protocol == FilterSettings::Protocol::tcp && flow.socketProtocol != FilterFlow::tcp)
        return false;
    if (rule.protocol == FilterSettings::Protocol::udp && flow.socketProtocol != FilterFlow::udp)
        return false;
    // A rule that names a network covers no flow whose remote end is missing or a name; a rule
    // without one covers those too.
    if (rule.remoteNetwork) {
        const std::optional<IPAddress> address = remoteAddress(flow);
        if (!address || !rule.remoteNetwork->contains(*address)) return false;
    }
    return true;
}

}  // namespace

// The first covering rule wins: with rules [udp drop, any filterData], a UDP flow is dropped and a
// TCP flow filtered; with no rules every flow gets defaultAction.
FilterSettings::Action FilterSettings::actionForOutbound(const FilterFlow& flow) const {
    for (const Rule& rule : rules) {
        if (covers(rule.networkRule, flow)) return rule.action;
    }
    return defaultAction;
}

}  // namespace tovrin
