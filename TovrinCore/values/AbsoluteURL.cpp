/*
 * Checks and strips list addresses through libcurl's URL API. Each public call parses the text
 * into a new URL handle that a unique_ptr cleans up. Every string curl returns is released with
 * curl_free, even on failure.
 */
#include "TovrinCore/values/AbsoluteURL.h"

#include <memory>

#include <curl/curl.h>

namespace tovrin {

namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool hasPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &value, 0);
    std::unique_ptr<char, decltype(&curl_free)> owned(value, &curl_free);
    // curl_url_get fails for a part the URL lacks, so success with a value means the part is
    // present.
    return rc == CURLUE_OK && value != nullptr;
}

}  // namespace

bool AbsoluteURL::hasHost(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return false;
    // CURLU_NON_SUPPORT_SCHEME lets schemes curl cannot fetch still parse, so any scheme with a
    // host passes.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    const CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    std::unique_ptr<char, decltype(&curl_free)> owned(host, &curl_free);
    return rc == CURLUE_OK && host != nullptr && host[0] != '\0';
}

}  // namespace tovrin

namespace tovrin {

std::string AbsoluteURL::withoutCredentials(const std::string& text) {
    // Without an '@' there can be no user part, so the text is returned as is and never parsed.
    const bool mayHoldSecret = text.find('@') != std::string::npos;
    if (!mayHoldSecret) return text;
    URLHandle url(curl_url(), &curl_url_cleanup);
    // c_str() would end the text at an embedded NUL, and the parser would see only the prefix;
    // such text gives the empty string.
    if (!url || text.find('\0') != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    const CURLUPart secrets[] = {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS};
    bool found = false;
    for (const CURLUPart part : secrets) {
        if (!hasPart(url.get(), part)) continue;
        found = true;
        // Setting a part to nullptr removes it from the handle; failing to remove one gives the
        // empty text rather than a possible secret.
        if (curl_url_set(url.get(), part, nullptr, 0) != CURLUE_OK) return {};
    }
    // When nothing was removed, the caller's own text is returned rather than curl's rebuilt form
    // of it.
    if (!found) return text;
    char* rebuilt = nullptr;
    const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &rebuilt, 0);
    std::unique_ptr<char, decltype(&curl_free)> owned(rebuilt, &curl_free);
    return rc == CURLUE_OK && rebuilt != nullptr ? std::string(rebuilt) : std::string();
}

}  // namespace tovrin
