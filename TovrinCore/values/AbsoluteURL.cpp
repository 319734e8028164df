#include "TovrinCore/values/AbsoluteURL.h"

#include <memory>

#include <curl/curl.h>

namespace tovrin {

bool AbsoluteURL::hasHost(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return false;
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    const CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    std::unique_ptr<char, decltype(&curl_free)> owned(host, &curl_free);
    return rc == CURLUE_OK && host != nullptr && host[0] != '\0';
}

}  // namespace tovrin
