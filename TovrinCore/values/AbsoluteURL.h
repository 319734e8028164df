#pragma once

#include <string>

namespace tovrin {

// List addresses as the URL parser (libcurl's URL API) reads them. Only parsed, never fetched.
struct AbsoluteURL {
    // Whether the text parses as an absolute URL with a scheme and a non-empty host. The text is
    // handed to the parser as a C string, so a caller that may see a NUL byte checks for it first.
    static bool hasHost(const std::string& text);
    // The text without the user name, password and login options it may carry before its host,
    // so that a list address can be stored and shown without a secret; the text unchanged when it
    // carries none (a secret needs an "@"). A text with an "@" that does not parse as a URL, or
    // holds a NUL byte, gives the empty text: which part of it is a secret cannot be told.
    static std::string withoutCredentials(const std::string& text);
};

}  // namespace tovrin
