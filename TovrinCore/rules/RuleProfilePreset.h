#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/rules/PortRange.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// Ready-made rule sets a new profile can start from.
enum class RuleProfilePreset { home, work, mobile, publicNetwork, privacy, empty };

struct RuleProfilePresets {
    static constexpr std::array<RuleProfilePreset, 6> allCases = {
        RuleProfilePreset::home,          RuleProfilePreset::work,    RuleProfilePreset::mobile,
        RuleProfilePreset::publicNetwork, RuleProfilePreset::privacy, RuleProfilePreset::empty,
    };

    // The case name, such as "publicNetwork"; reading is exact and case-sensitive.
    static std::string_view rawValue(RuleProfilePreset preset);
    static std::optional<RuleProfilePreset> fromRawValue(std::string_view rawValue);

    // Catalogue lists against threats and ads, switched on by the everyday presets.
    static constexpr std::array<std::string_view, 2> protectionLists = {"pomvel-threats", "pomvel-light"};
    // Wider ad and tracker blocking plus the platform vendors' telemetry.
    static constexpr std::array<std::string_view, 4> privacyLists = {"pomvel-threats", "pomvel-pro",
                                                                     "pomvel-apple", "pomvel-microsoft"};
    // Registrable domains of widely used social-media, short-video, video and streaming sites.
    static constexpr std::array<std::string_view, 9> distractions = {
        "facebook.com", "instagram.com", "tiktok.com",  "x.com",     "twitter.com",
        "reddit.com",   "youtube.com",   "netflix.com", "twitch.tv",
    };
    // The apps still allowed on a metered connection: the browser and mail, both Apple-signed.
    static const std::vector<AppIdentity>& mobileApps();
    // Plain HTTP, blocked on public networks.
    static PortRange unencryptedWeb() { return PortRange(80); }

    // The blocklist ids the preset switches on; empty for `empty`.
    static std::vector<std::string> lists(RuleProfilePreset preset);
    // The preset's rule set. Every rule is plain, never expires and is created at `now`.
    static RuleSet rules(RuleProfilePreset preset, Date now);
};

inline void hashAppend(SipHasher& hasher, RuleProfilePreset preset) {
    hashAppend(hasher, RuleProfilePresets::rawValue(preset));
}

}  // namespace tovrin
