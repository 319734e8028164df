#include "TovrinCore/policy/InstalledBlocklist.h"

#include <memory>

#include <curl/curl.h>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

// Whether the text is an absolute URL with a scheme and a host. Only parsed, never fetched.
bool isAbsoluteURL(const std::string& text) {
    // A NUL inside the text would cut it short for the parser; such a text is no address.
    if (text.find('\0') != std::string::npos) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return false;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
    const bool hasHost = host && *host;
    curl_free(host);
    return hasHost;
}

}  // namespace

std::optional<BlocklistSource> InstalledBlocklist::source() const {
    if (auto catalogued = BlocklistSource::source(id)) return catalogued;
    if (!BlocklistSource::isCustomID(id)) return std::nullopt;
    std::optional<std::string> url;
    if (sourceURL && isAbsoluteURL(*sourceURL)) url = sourceURL;
    return BlocklistSource::fromCustomID(id, name.value_or(id), std::move(url));
}

json InstalledBlocklist::toJSON() const {
    json object{{"id", id}, {"domainCount", domainCount}, {"updated", updated}};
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
