#include "TovrinCore/policy/InstalledBlocklist.h"

#include <memory>

#include "TovrinCore/values/AbsoluteURL.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

// Whether the text is an absolute URL with a scheme and a host. Only parsed, never fetched.
bool isAbsoluteURL(const std::string& text) {
    // A NUL inside the text would cut it short for the parser; such a text is no address.
    if (text.find('\0') != std::string::npos) return false;
    return AbsoluteURL::hasHost(text);
}

}  // namespace

std::optional<BlocklistSource> InstalledBlocklist::source() const {
    if (auto catalogued = BlocklistSource::source(id)) return catalogued;
    if (!BlocklistSource::isCustomID(id)) return std::nullopt;
    std::optional<std::string> url;
    if (sourceURL && isAbsoluteURL(*sourceURL)) url = sourceURL;
    return BlocklistSource::fromCustomID(id, name.value_or(id), std::move(url));
}

nlohmann::ordered_json InstalledBlocklist::toJSON() const {
    nlohmann::ordered_json object{
        {"id", id}, {"domainCount", domainCount}, {"updated", JSONWriting::seconds(updated)}};
    if (name) object["name"] = *name;
    if (sourceURL) object["sourceURL"] = *sourceURL;
    return object;
}

InstalledBlocklist InstalledBlocklist::fromJSON(const json& json) {
    return InstalledBlocklist(
        JSONFields::requiredString(json, "id"), JSONFields::requiredInteger<int64_t>(json, "domainCount"),
        JSONFields::requiredNumber(json, "updated"), JSONFields::optionalString(json, "name"),
        JSONFields::optionalString(json, "sourceURL"));
}

}  // namespace tovrin
