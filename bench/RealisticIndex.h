#pragma once

// A rule index of realistic size, for the benchmarks of decisions and of the flow path: 8 lists
// with about 1,000,000 names in all, 1,000 unconditional rules over 100 apps, 64 conditionals, and
// a policy with 50,000 blocked and 50,000 allowed domains; and hosts in the mix a busy machine
// meets.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/policy/RuleSnapshot.h"
#include "TovrinCore/rules/RuleSet.h"

namespace tovrin::bench {

inline constexpr size_t listCount = 8;
inline constexpr size_t namesPerList = 125'000;
inline constexpr size_t appCount = 100;
inline constexpr size_t policyDomains = 50'000;
inline const char* const catalogIDs[] = {"pomvel-light", "pomvel-pro", "vesk-small", "pomvel-microsoft"};

inline const char* const topLabels[] = {"com", "net", "org", "io", "de", "co.uk", "fr", "info", "app", "dev"};

inline std::string label(std::mt19937_64& random) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    const size_t length = 4 + random() % 9;
    for (size_t i = 0; i < length; ++i) text += letters[random() % 36];
    return text;
}

// A registrable name, or a subdomain of one, under a common top label.
inline std::string name(std::mt19937_64& random) {
    std::string text = label(random) + "." + topLabels[random() % std::size(topLabels)];
    if (random() % 3 == 0) text = label(random) + "." + text;
    return text;
}

inline AppIdentity appNumber(size_t i) {
    return AppIdentity(AppIdentity::Signer::team("TEAM" + std::to_string(100000 + i % 20)),
                       "com.vendor" + std::to_string(i) + ".app");
}

struct World {
    std::vector<Blocklist> lists;
    std::vector<std::string> listIDs;
    OrganizationPolicy policy;
    std::vector<std::string> ruleDomains;

    World() {
        std::mt19937_64 random(42);
        for (size_t list = 0; list < listCount; ++list) {
            // Ids as installed lists have them: catalogue ids and custom ids of up to 20 bytes.
            Blocklist blocklist{list < 4 ? catalogIDs[list] : "custom-" + label(random) + label(random), {}};
            blocklist.domains.reserve(namesPerList);
            for (size_t i = 0; i < namesPerList; ++i) blocklist.domains.push_back(name(random));
            listIDs.push_back(blocklist.id);
            lists.push_back(std::move(blocklist));
        }
        for (size_t i = 0; i < policyDomains; ++i) policy.blockedDomains.push_back(name(random));
        for (size_t i = 0; i < policyDomains; ++i) policy.allowedDomains.push_back(name(random));
        policy.requiredBlocklists = {listIDs[0], listIDs[1]};
        for (size_t i = 0; i < 2'000; ++i) ruleDomains.push_back(name(random));
    }

    // unconditional rules spread over the apps (one in ten for all of an app's traffic), then 64
    // conditionals on ports and networks; every list enabled, one more per app for some apps.
    RuleSet ruleSet(size_t unconditional, uint64_t seed) const {
        std::mt19937_64 random(seed);
        std::vector<Rule> rules;
        for (size_t i = 0; i < unconditional; ++i) {
            const auto action = random() % 2 ? RuleAction::allow : RuleAction::block;
            std::optional<std::string> domain;
            if (i % 10 != 0) domain = ruleDomains[random() % ruleDomains.size()];
            rules.emplace_back(appNumber(i % appCount), std::nullopt, domain, std::nullopt, std::nullopt,
                               action, std::nullopt, std::nullopt);
        }
        for (size_t i = 0; i < RuleSnapshot::maxConditionalRules; ++i) {
            const auto action = i % 3 ? RuleAction::allow : RuleAction::block;
            if (i % 2) {
                const auto network = IPNetwork::make(IPAddress::v4(0x0A000000u + (uint32_t(i) << 16)), 16);
                rules.emplace_back(appNumber(i), std::nullopt, std::nullopt, network, std::nullopt, action,
                                   std::nullopt, std::nullopt);
            } else {
                rules.emplace_back(std::nullopt, std::nullopt, ruleDomains[i], std::nullopt,
                                   PortRange::make(uint16_t(1000 + i), uint16_t(2000 + i)), action,
                                   std::nullopt, std::nullopt);
            }
        }
        std::vector<AppListRule> appLists;
        for (size_t i = 0; i < appCount; i += 5) appLists.emplace_back(appNumber(i), listIDs[2 + i % 6]);
        return RuleSet(std::move(rules), std::nullopt, std::vector<std::string>{listIDs[2], listIDs[3]},
                       std::move(appLists), std::nullopt);
    }
};

inline const World& world() {
    static const World built;
    return built;
}

// The texts joined by appending (GCC 12 warns wrongly on literals joined to temporaries).
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const auto part : parts) text += part;
    return text;
}

// Hosts in the mix a busy machine meets, distinct for distinct positions: a quarter name a listed
// name or a subdomain of one, a tenth a policy domain or below one, a tenth a host below a rule
// domain, two fifths an unlisted name, and the rest carry no name at all (decided by address and
// port).
inline std::vector<std::string> mixedHosts(size_t count, uint64_t seed) {
    const World& w = world();
    std::mt19937_64 random(seed);
    std::vector<std::string> hosts;
    hosts.reserve(count);
    std::vector<const std::string*> listed;
    for (const auto& list : w.lists) {
        for (const auto& domain : list.domains) listed.push_back(&domain);
    }
    std::shuffle(listed.begin(), listed.end(), random);
    for (size_t i = 0; i < count / 4; ++i) {
        hosts.push_back(i % 2 ? *listed[i] : joined({"cdn", std::to_string(i % 7), ".", *listed[i]}));
    }
    const size_t policyHosts = count / 10;
    for (size_t i = 0; i < policyHosts; ++i) {
        const auto& domains = i % 2 ? w.policy.allowedDomains : w.policy.blockedDomains;
        const std::string& domain = domains[(i / 2) % policyDomains];
        hosts.push_back(i < policyHosts / 2 ? domain : joined({"s", std::to_string(i), ".", domain}));
    }
    for (size_t i = 0; i < count / 10; ++i) {
        hosts.push_back(joined({"h", std::to_string(i), ".", w.ruleDomains[i % w.ruleDomains.size()]}));
    }
    for (size_t i = 0; i < count * 2 / 5; ++i) {
        std::string host = name(random);
        hosts.push_back(i % 2 ? host : joined({"www.", host}));
    }
    hosts.resize(count);  // the rest without a name
    return hosts;
}

}  // namespace tovrin::bench
