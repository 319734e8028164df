#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin {

// Passes the events of nlohmann's SAX parser on to `Inner` and stops the parse at the first array
// or object that would open deeper than `maxDepth` (the outermost value is at depth 1), at the
// first value past `maxValues` (every number, text, Boolean, null, array and object counts), and
// at the first value or key that would take what the library builds past `maxBytes`. Whatever
// Inner builds then never grows deeper, wider or larger than that, however the text nests or
// repeats: ten million opening brackets are refused at the sixty-fifth rather than turned into ten
// million nested values, a flat array of empty objects stops at its bound of values, though each
// of them takes far more memory built than its three bytes of text, and an object of a million
// long keys (which are not values) stops at its bound of bytes.
//
// The bytes are what nlohmann's builder allocates for each, at most, as the C library's allocator
// counts them (its rounding, its header and the larger piece it may hand out in place of an exact
// one included): an array's element (its room, doubled as the array grows); an array's or object's
// container; a text's string; a key's node in its object's tree, which holds the key and its
// value; and the characters of a text or key beyond those a string keeps inside itself.
template <class Inner>
class JSONNestingLimit {
  public:
    using json = nlohmann::json;

    static constexpr size_t elementBytes = 32;
    static constexpr size_t arrayBytes = 48;
    static constexpr size_t objectBytes = 80;
    static constexpr size_t textBytes = 64;
    static constexpr size_t keyBytes = 112;
    // Characters a string keeps inside itself.
    static constexpr size_t inlineCharacters = 15;

    // The characters of a text or key of `length` bytes, beyond those kept inside its string.
    static constexpr size_t characterBytes(size_t length) {
        return length <= inlineCharacters ? 0 : ((length + 1 + 8 + 15) & ~size_t{15}) + 16;
    }

    JSONNestingLimit(Inner& inner, int maxDepth, size_t maxValues = SIZE_MAX, size_t maxBytes = SIZE_MAX)
        : inner_(inner), maxDepth_(maxDepth), maxValues_(maxValues), maxBytes_(maxBytes) {}

    // Whether the parse stopped because the text nested too deeply.
    bool tooDeep() const { return tooDeep_; }
    // Whether the parse stopped because the text held too many values.
    bool tooMany() const { return tooMany_; }
    // Whether the parse stopped because what is built of the text would take too many bytes.
    bool tooLarge() const { return tooLarge_; }
    // What is built of the text so far, in bytes.
    size_t bytes() const { return bytes_; }
    // What the library says of text that is not JSON, as its own parse would raise it.
    const std::string& error() const { return error_; }

    bool null() { return count(0) && inner_.null(); }
    bool boolean(bool value) { return count(0) && inner_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return count(0) && inner_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return count(0) && inner_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return count(0) && inner_.number_float(value, text);
    }
    bool string(json::string_t& value) {
        return count(textBytes + characterBytes(value.size())) && inner_.string(value);
    }
    bool binary(json::binary_t& value) { return count(textBytes + value.size()) && inner_.binary(value); }

    bool start_object(std::size_t elements) {
        return count(objectBytes) && enter(true) && inner_.start_object(elements);
    }
    bool key(json::string_t& value) { return take(keyBytes + characterBytes(value.size())) && inner_.key(value); }
    bool end_object() {
        leave();
        return inner_.end_object();
    }
    bool start_array(std::size_t elements) { return count(arrayBytes) && enter(false) && inner_.start_array(elements); }
    bool end_array() {
        leave();
        return inner_.end_array();
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        error_ = error.what();
        return inner_.parse_error(position, token, error);
    }

  private:
    // One more value, which takes `bytes` besides its place: an element's in an array; in an
    // object its key's node holds it, and the outermost is the caller's.
    bool count(size_t bytes) {
        if (values_ >= maxValues_) {
            tooMany_ = true;
            return false;
        }
        ++values_;
        const bool element = !openObjects_.empty() && !openObjects_.back();
        return take(bytes + (element ? elementBytes : 0));
    }

    bool take(size_t bytes) {
        if (bytes > maxBytes_ - bytes_) {
            tooLarge_ = true;
            return false;
        }
        bytes_ += bytes;
        return true;
    }

    bool enter(bool object) {
        if (std::cmp_greater_equal(openObjects_.size(), maxDepth_)) {
            tooDeep_ = true;
            return false;
        }
        openObjects_.push_back(object);
        return true;
    }

    void leave() {
        if (!openObjects_.empty()) openObjects_.pop_back();
    }

    Inner& inner_;
    const int maxDepth_;
    const size_t maxValues_;
    const size_t maxBytes_;
    size_t values_ = 0;
    size_t bytes_ = 0;
    bool tooDeep_ = false;
    bool tooMany_ = false;
    bool tooLarge_ = false;
    // The arrays and objects open, the innermost last (their number is the depth): whether each is
    // an object.
    std::vector<bool> openObjects_;
    std::string error_;
};

}  // namespace tovrin
