/*
 * Reads JSON text through the library's SAX interface, with a JSONNestingLimit wrapped around the
 * library's own value builder, so that depth, the number of values and the built size are checked
 * while the text is read. Afterwards it turns the reason the parse stopped into a DecodingError.
 */
#include "TovrinCore/values/JSONDocument.h"

#include <string>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONNestingLimit.h"

namespace tovrin {

nlohmann::json JSONDocument::parse(std::string_view text) {
    using json = nlohmann::json;
    json document;
    // The library's own builder of values, the one json::parse uses, behind the depth check.
    nlohmann::detail::json_sax_dom_parser<json> builder(document, /*allow_exceptions_=*/false);
    JSONNestingLimit limited(builder, maxDepth, maxValues, maxBytes);
    const bool read = json::sax_parse(text, &limited);
    // The limits are tested before `read`: stopping at a limit also makes sax_parse return false,
    // and that would otherwise be reported as invalid JSON.
    if (limited.tooDeep()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "The given data nests arrays and objects more than " + std::to_string(maxDepth) +
                                " levels deep.");
    }
    if (limited.tooMany()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "The given data holds more than " + std::to_string(maxValues) + " values.");
    }
    if (limited.tooLarge()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "The given data would take more than " + std::to_string(maxBytes >> 20) +
                                " MiB once read.");
    }
    if (!read || builder.is_errored()) {
        // The library's own words, which say where the text stopped being JSON.
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            limited.error().empty() ? "The given data was not valid JSON." : limited.error());
    }
    return document;
}

}  // namespace tovrin
