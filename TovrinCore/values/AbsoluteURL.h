#pragma once

#include <string>

namespace tovrin {

// List addresses as the URL parser (libcurl's URL API) reads them. Only parsed, never fetched.
struct AbsoluteURL {
    // Whether the text parses as an absolute URL with a scheme and a non-empty host. The text is
    // handed to the parser as a C string, so a caller that may see a NUL byte checks for it first.
    static bool hasHost(const std::string& text);
};

}  // namespace tovrin
