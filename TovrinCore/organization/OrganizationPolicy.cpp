/*
 * Reads an organization's policy out of a property-list dictionary, writes it back into one, and
 * converts it to and from JSON. Reading caps each list and passes every entry through a check. The
 * same checks also serve the parsers of typed text, which in addition drop duplicates. The JSON
 * reader reapplies none of these checks. listID derives a stable id from each blocklist address,
 * and requiredListIDs joins those ids with the listed ids.
 */
#include "TovrinCore/organization/OrganizationPolicy.h"

#include <array>
#include <memory>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/AbsoluteURL.h"
#include "TovrinCore/values/CustomListID.h"
#include "TovrinCore/values/Hostname.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

// Passed as the count to UnicodeText::prefix when the organization name is cut.
constexpr size_t maxOrganizationCharacters = 100;
constexpr size_t maxRequiredBlocklists = 8;
// Compared with the trimmed entry's size in bytes.
constexpr size_t maxAppEntryBytes = 255;
// Compared with the trimmed address's size in bytes, before the scheme is checked.
constexpr size_t maxAddressBytes = 2000;

// Null when the key is absent.
const PropertyListValue* find(const PropertyListValue::Dictionary& dictionary, std::string_view key) {
    const auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

// Null when the key is absent; otherwise whatever array() gives for the value.
const PropertyListValue::Array* arrayAt(const PropertyListValue::Dictionary& dictionary,
                                        std::string_view key) {
    const PropertyListValue* value = find(dictionary, key);
    return value ? value->array() : nullptr;
}

// The fallback applies both when the key is absent and when boolean() gives no value.
bool booleanAt(const PropertyListValue::Dictionary& dictionary, std::string_view key, bool fallback) {
    const PropertyListValue* value = find(dictionary, key);
    if (!value) return fallback;
    return value->boolean().value_or(fallback);
}

// Takes up to `cap` accepted entries from the text elements of an array, in order, and looks at
// no element past the cap.
template <class Check>
std::vector<std::string> acceptedTexts(const PropertyListValue::Array* array, size_t cap, Check&& check) {
    std::vector<std::string> accepted;
    if (!array) return accepted;
    for (const auto& element : *array) {
        // The cap counts accepted entries only. With a cap of 4 and the first six elements holding
        // two refused ones, elements 1 to 6 are examined and reading stops at the seventh.
        if (accepted.size() >= cap) break;
        const std::string* text = element.text();
        // Elements that are not text are skipped silently and do not count toward the cap.
        if (!text) continue;
        if (auto entry = check(*text)) accepted.push_back(std::move(*entry));
    }
    return accepted;
}

// Keeps the accepted pieces of typed text, each once, in the order they first appear.
template <class Check>
std::vector<std::string> uniqueAccepted(const std::vector<std::string_view>& pieces, Check&& check) {
    std::vector<std::string> kept;
    // Duplicates are judged on the checked form, so two pieces that check to the same entry keep
    // only the first.
    absl::flat_hash_set<std::string, KeyedHash> seen;
    for (std::string_view piece : pieces) {
        auto entry = check(piece);
        if (!entry) continue;
        if (seen.insert(*entry).second) kept.push_back(std::move(*entry));
    }
    return kept;
}

// ASCII letters, digits, '-', '.' and '_'; any byte of a multibyte UTF-8 character fails.
bool isBundleIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

PropertyListValue textArray(const std::vector<std::string>& texts) {
    PropertyListValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return PropertyListValue(std::move(array));
}

}  // namespace

// An absent dictionary gives no policy.
std::optional<OrganizationPolicy> OrganizationPolicy::fromVendorConfiguration(
    const std::optional<PropertyListValue::Dictionary>& configuration) {
    if (!configuration) return std::nullopt;
    return fromVendorConfiguration(*configuration);
}

std::optional<OrganizationPolicy> OrganizationPolicy::fromVendorConfiguration(
    const PropertyListValue::Dictionary& configuration) {
    static constexpr std::array<std::string_view, 11> keys = {
        Key::organization,       Key::blockedDomains, Key::allowedDomains, Key::blockedApps,
        Key::requiredBlocklists, Key::blocklistURLs,  Key::blockNewApps,   Key::blockEverything,
        Key::allowLocalNetwork,  Key::allowPause,     Key::allowUserRules};
    bool hasKey = false;
    // Any one of the eleven keys is enough, even if its value is unusable, so a dictionary holding
    // only an empty BlockedApps array still yields a policy of defaults.
    for (std::string_view key : keys) hasKey = hasKey || configuration.contains(key);
    if (!hasKey) return std::nullopt;

    OrganizationPolicy policy;
    if (const PropertyListValue* value = find(configuration, Key::organization)) {
        // A value that is not text, or that is empty, leaves organization unset rather than set to
        // an empty string.
        if (const std::string* text = value->text(); text && !text->empty()) {
            policy.organization = std::string(UnicodeText::prefix(*text, maxOrganizationCharacters));
        }
    }
    policy.blockedDomains = readDomainList(find(configuration, Key::blockedDomains));
    policy.allowedDomains = readDomainList(find(configuration, Key::allowedDomains));
    policy.blockedApps = acceptedTexts(arrayAt(configuration, Key::blockedApps), maxApps, validAppEntry);
    policy.requiredBlocklists =
        acceptedTexts(arrayAt(configuration, Key::requiredBlocklists), maxRequiredBlocklists,
                      [](const std::string& id) { return std::optional<std::string>(id); });
    policy.blocklistURLs =
        acceptedTexts(arrayAt(configuration, Key::blocklistURLs), maxBlocklistURLs, validBlocklistAddress);
    // The fallbacks equal the member defaults, so an absent key leaves its field as a
    // default-constructed policy has it.
    policy.blockNewApps = booleanAt(configuration, Key::blockNewApps, false);
    policy.blockEverything = booleanAt(configuration, Key::blockEverything, false);
    policy.allowLocalNetwork = booleanAt(configuration, Key::allowLocalNetwork, false);
    policy.allowPause = booleanAt(configuration, Key::allowPause, false);
    policy.allowUserRules = booleanAt(configuration, Key::allowUserRules, true);
    return policy;
}

PropertyListValue::Dictionary OrganizationPolicy::vendorConfiguration() const {
    PropertyListValue::Dictionary configuration;
    auto put = [&](std::string_view key, PropertyListValue value) {
        configuration.emplace(std::string(key), std::move(value));
    };
    // Only organization is omitted when unset; every list is written, even when empty.
    if (organization) put(Key::organization, *organization);
    put(Key::blockedDomains, textArray(blockedDomains));
    put(Key::allowedDomains, textArray(allowedDomains));
    put(Key::blockedApps, textArray(blockedApps));
    put(Key::requiredBlocklists, textArray(requiredBlocklists));
    put(Key::blocklistURLs, textArray(blocklistURLs));
    put(Key::blockNewApps, blockNewApps);
    put(Key::blockEverything, blockEverything);
    put(Key::allowLocalNetwork, allowLocalNetwork);
    put(Key::allowPause, allowPause);
    put(Key::allowUserRules, allowUserRules);
    return configuration;
}

// A linear scan with exact, case-sensitive comparison.
bool OrganizationPolicy::blocks(const AppIdentity& app) const {
    for (const auto& entry : blockedApps) {
        if (entry == app.identifier) return true;
    }
    return false;
}

std::vector<std::string> OrganizationPolicy::requiredListIDs() const {
    std::vector<std::string> ids = requiredBlocklists;
    ids.reserve(ids.size() + blocklistURLs.size());
    // The ids are appended in the order of blocklistURLs, after the listed ids.
    for (const auto& address : blocklistURLs) ids.push_back(listID(address));
    return ids;
}

std::string OrganizationPolicy::listID(std::string_view address) {
    // FNV-1a 64: unkeyed on purpose, since the id names a stored file and must not change between
    // processes.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : address) {
        // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended where char is
        // signed, so the hash does not depend on the platform.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return CustomListID::from(hash);
}

std::vector<std::string> OrganizationPolicy::domains(std::string_view text) {
    return uniqueAccepted(UnicodeText::split(text, ",;", true, true),
                          [](std::string_view piece) -> std::optional<std::string> {
                              auto domain = Hostname::typed(piece);
                              // A single-label name such as "localhost" has no '.', so it is
                              // refused here, unlike in readDomainList.
                              if (!domain || domain->empty() || domain->find('.') == std::string::npos) {
                                  return std::nullopt;
                              }
                              return domain;
                          });
}

std::vector<std::string> OrganizationPolicy::apps(std::string_view text) {
    // Same separators as domains, but each piece goes through validAppEntry instead of
    // Hostname::typed.
    return uniqueAccepted(UnicodeText::split(text, ",;", false, true), validAppEntry);
}

std::vector<std::string> OrganizationPolicy::listAddresses(std::string_view text) {
    // No separator characters are passed; each piece must still pass validBlocklistAddress.
    return uniqueAccepted(UnicodeText::split(text, "", false, true), validBlocklistAddress);
}

std::vector<std::string> OrganizationPolicy::readDomainList(const PropertyListValue* value) {
    // A value that is not an array gives an empty list, as does an absent key.
    return acceptedTexts(value ? value->array() : nullptr, static_cast<size_t>(maxDomains),
                         [](const std::string& text) -> std::optional<std::string> {
                             auto domain = Hostname::domain(text);
                             // No '.' is required here, so a single-label domain that
                             // Hostname::domain returns is kept.
                             if (!domain || domain->empty()) return std::nullopt;
                             return domain;
                         });
}

std::optional<std::string> OrganizationPolicy::validAppEntry(std::string_view entry) {
    const std::string_view trimmed = UnicodeText::trimmed(entry);
    if (trimmed.empty() || trimmed.size() > maxAppEntryBytes) return std::nullopt;
    // A path only has to start with '/' within the size limit; no other byte of it is checked.
    if (trimmed.front() == '/') return std::string(trimmed);
    // "Safari" is refused for lacking a '.', while "com.example.app" passes the byte test that
    // follows.
    if (trimmed.find('.') == std::string_view::npos) return std::nullopt;
    for (char c : trimmed) {
        if (!isBundleIdentifierByte(c)) return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<std::string> OrganizationPolicy::validBlocklistAddress(std::string_view entry) {
    const std::string_view trimmed = UnicodeText::trimmed(entry);
    if (trimmed.size() > maxAddressBytes) return std::nullopt;
    // The scheme and the authority are tested on the text as written: the URL parser accepts a
    // scheme in any case and any number of slashes, where only "https://host" names a host.
    static constexpr std::string_view prefix = "https://";
    if (!trimmed.starts_with(prefix) || trimmed.size() == prefix.size() || trimmed[prefix.size()] == '/') {
        return std::nullopt;
    }
    std::string address(trimmed);
    if (!AbsoluteURL::hasHost(address)) return std::nullopt;
    return address;
}

nlohmann::ordered_json OrganizationPolicy::toJSON() const {
    // ordered_json keeps the keys in the order they are set here.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (organization) json["organization"] = *organization;
    json["blockedDomains"] = blockedDomains;
    json["allowedDomains"] = allowedDomains;
    json["blockedApps"] = blockedApps;
    json["requiredBlocklists"] = requiredBlocklists;
    json["blocklistURLs"] = blocklistURLs;
    json["blockNewApps"] = blockNewApps;
    json["blockEverything"] = blockEverything;
    json["allowLocalNetwork"] = allowLocalNetwork;
    json["allowPause"] = allowPause;
    json["allowUserRules"] = allowUserRules;
    return json;
}

OrganizationPolicy OrganizationPolicy::fromJSON(const nlohmann::json& json) {
    // Called before any field is read.
    JSONFields::object(json, "OrganizationPolicy");
    OrganizationPolicy policy;
    // Only organization may be missing; every other field is read with a required accessor.
    policy.organization = JSONFields::optionalString(json, "organization");
    policy.blockedDomains = JSONFields::requiredStringArray(json, "blockedDomains");
    policy.allowedDomains = JSONFields::requiredStringArray(json, "allowedDomains");
    policy.blockedApps = JSONFields::requiredStringArray(json, "blockedApps");
    policy.requiredBlocklists = JSONFields::requiredStringArray(json, "requiredBlocklists");
    policy.blocklistURLs = JSONFields::requiredStringArray(json, "blocklistURLs");
    policy.blockNewApps = JSONFields::requiredBool(json, "blockNewApps");
    policy.blockEverything = JSONFields::requiredBool(json, "blockEverything");
    policy.allowLocalNetwork = JSONFields::requiredBool(json, "allowLocalNetwork");
    policy.allowPause = JSONFields::requiredBool(json, "allowPause");
    policy.allowUserRules = JSONFields::requiredBool(json, "allowUserRules");
    return policy;
}

}  // namespace tovrin
