#pragma once

#include <stdexcept>
#include <string>

#include "TovrinCore/organization/PropertyListValue.h"

namespace tovrin {

// Writes property-list values as an XML property list (version 1.0): the XML declaration, the
// document type, and a "plist" root holding the value, one element per line, indented by tabs.
// Dictionary keys come out in byte order.
struct PropertyListWriter {
    // Raised instead of writing a document that XML readers would refuse or read differently.
    class WriteError : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // The document's bytes (UTF-8). Raises WriteError for a text or key that is not valid UTF-8 or
    // holds a character XML cannot carry (a control character other than tab, line feed and
    // carriage return, or U+FFFE or U+FFFF), and for a date outside the years 0001 to 9999.
    static std::string xml(const PropertyListValue& root);
};

}  // namespace tovrin
