#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {

// The writing side of the JSON documents: what every writer refuses, with EncodingError, rather
// than write something that does not read back as what was written.
struct JSONWriting {
    // A date as the number of seconds since 2001-01-01 UTC that documents carry. A date that is
    // not finite has no JSON number: written as null it would read back as no date at all (an
    // expired rule as one that never expires), or not at all.
    static nlohmann::ordered_json seconds(Date date);

    // The document's text, compact (indent -1) or indented; refuses a text that is not UTF-8.
    template <class Document>
    static std::string text(const Document& document, int indent = -1) {
        try {
            return document.dump(indent);
        } catch (const nlohmann::json::type_error& error) {
            throw EncodingError(error.what());
        }
    }
};

}  // namespace tovrin
