#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrin {

// Passes the events of nlohmann's SAX parser on to `Inner` and stops the parse at the first array
// or object that would open deeper than `maxDepth` (the outermost value is at depth 1), and at the
// first value past `maxValues` (every number, text, Boolean, null, array and object counts).
// Whatever Inner builds then never grows deeper or wider than that, however the text nests or
// repeats: ten million opening brackets are refused at the sixty-fifth rather than turned into ten
// million nested values, and a flat array of empty objects stops at its bound of values, though
// each of them takes far more memory built than its three bytes of text.
template <class Inner>
class JSONNestingLimit {
  public:
    using json = nlohmann::json;

    JSONNestingLimit(Inner& inner, int maxDepth, size_t maxValues = SIZE_MAX)
        : inner_(inner), maxDepth_(maxDepth), maxValues_(maxValues) {}

    // Whether the parse stopped because the text nested too deeply.
    bool tooDeep() const { return tooDeep_; }
    // Whether the parse stopped because the text held too many values.
    bool tooMany() const { return tooMany_; }
    // What the library says of text that is not JSON, as its own parse would raise it.
    const std::string& error() const { return error_; }

    bool null() { return count() && inner_.null(); }
    bool boolean(bool value) { return count() && inner_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return count() && inner_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return count() && inner_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return count() && inner_.number_float(value, text);
    }
    bool string(json::string_t& value) { return count() && inner_.string(value); }
    bool binary(json::binary_t& value) { return count() && inner_.binary(value); }

    bool start_object(std::size_t elements) { return count() && enter() && inner_.start_object(elements); }
    bool key(json::string_t& value) { return inner_.key(value); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t elements) { return count() && enter() && inner_.start_array(elements); }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        error_ = error.what();
        return inner_.parse_error(position, token, error);
    }

  private:
    bool count() {
        if (values_ >= maxValues_) {
            tooMany_ = true;
            return false;
        }
        ++values_;
        return true;
    }

    bool enter() {
        if (depth_ >= maxDepth_) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    Inner& inner_;
    const int maxDepth_;
    const size_t maxValues_;
    int depth_ = 0;
    size_t values_ = 0;
    bool tooDeep_ = false;
    bool tooMany_ = false;
    std::string error_;
};

}  // namespace tovrin
