/*
 * Parses the text with nlohmann's SAX interface through a nesting limit and builds property-list
 * values in a stack of open frames. Each callback either opens or closes a frame or adds a
 * finished value to the innermost one. Returning false stops the parse, and only the first
 * failure's description is kept. read then turns too-deep nesting, a stopped parse or a missing
 * top-level object into a DecodingError.
 */
#include "TovrinPlatform/provider/VendorConfigurationReader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONNestingLimit.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// Builds the values as the parser meets them, so that each check sees its value's place. The
// nesting limit in front of it keeps the open values within maxDepth.
class ValueBuilder final : public nlohmann::json_sax<json> {
  public:
    bool null() override { return fail("null has no value in a configuration" + where()); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(int64_t{value}); }
    // Whole numbers are the property list's signed 64-bit integers: one outside that range stops
    // the read rather than become another number.
    bool number_unsigned(number_unsigned_t value) override {
        // Example: 9223372036854775807 becomes an integer, while 9223372036854775808 fails.
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return outOfRange(std::to_string(value));
        return add(static_cast<int64_t>(value));
    }
    // The parser hands on a whole number beyond 64 bits as a real one; only a number written with
    // a point or an exponent is real.
    bool number_float(number_float_t value, const string_t& text) override {
        // Example: 2.5 and 1e3 are reals, while a 25-digit whole number arrives here without a
        // point or exponent and fails.
        if (text.find_first_of(".eE") == string_t::npos) return outOfRange(text);
        return add(double{value});
    }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool outOfRange(const std::string& number) {
        return fail("the number " + number + " is outside the signed 64-bit range" + where());
    }

    bool start_object(std::size_t) override {
        open_.emplace_back(true);
        return true;
    }
    bool key(string_t& value) override {
        Frame& frame = open_.back();
        // A key repeated in the same object fails rather than replacing the first value.
        if (frame.dictionary.contains(value)) {
            return fail("the key \"" + value + "\" is given twice" + where());
        }
        frame.key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (open_.empty()) return fail("the configuration is an array, not a JSON object");
        open_.emplace_back(false);
        return true;
    }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) override {
        return fail(exception.what());
    }

    std::optional<PropertyListValue::Dictionary> result;
    std::string error;

  private:
    struct Frame {
        explicit Frame(bool holdsDictionary) : isDictionary(holdsDictionary) {}

        bool isDictionary;
        PropertyListValue::Dictionary dictionary;
        PropertyListValue::Array array;
        std::optional<std::string> key;  // of the value that comes next, in a dictionary
    };

    bool fail(std::string description) {
        // Later failures never replace the first description.
        if (error.empty()) error = std::move(description);
        return false;
    }
    std::string where() const {
        // Looks from the innermost frame outward for the nearest key still waiting for its value.
        // A value deep inside the member "a" reports "a" when no closer key is pending, and a
        // failure with no pending key adds nothing.
        for (auto frame = open_.rbegin(); frame != open_.rend(); ++frame) {
            if (frame->key) return " (in \"" + *frame->key + "\")";
        }
        return "";
    }
    bool close() {
        Frame frame = std::move(open_.back());
        open_.pop_back();
        // Closing the last frame ends the top-level value. Only an object can be that value, since
        // start_array refuses an array with nothing open.
        if (open_.empty()) {
            result = std::move(frame.dictionary);
            return true;
        }
        if (frame.isDictionary) return add(std::move(frame.dictionary));
        return add(std::move(frame.array));
    }
    bool add(PropertyListValue value) {
        if (open_.empty()) return fail("the configuration is a single value, not a JSON object");
        Frame& frame = open_.back();
        if (frame.isDictionary) {
            // The member's key, stored by key(), is consumed here, so the next member must bring
            // its own.
            frame.dictionary.emplace(std::move(*frame.key), std::move(value));
            frame.key.reset();
        } else {
            frame.array.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> open_;
};

}  // namespace

PropertyListValue::Dictionary VendorConfigurationReader::read(std::string_view text) {
    ValueBuilder builder;
    JSONNestingLimit limited(builder, maxDepth);
    // The final true asks for a strict parse, so text after the object is an error too.
    const bool read = json::sax_parse(text, &limited, json::input_format_t::json, true);
    // Checked first, so a parse stopped for depth reports the depth rather than anything else the
    // builder recorded.
    if (limited.tooDeep()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "not a vendor configuration: the configuration is nested more than " +
                                std::to_string(maxDepth) + " levels deep");
    }
    if (!read || !builder.result) {
        throw DecodingError(
            DecodingError::Kind::dataCorrupted,
            "not a vendor configuration: " +
                (builder.error.empty() ? std::string("the text is not a JSON object") : builder.error));
    }
    return std::move(*builder.result);
}

}  // namespace tovrin
