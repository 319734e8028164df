#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONDocument.h"
#include "TovrinCore/values/JSONNestingLimit.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

// `depth` arrays, or objects under the key "k", one inside the other around a 1.
std::string nested(int depth, bool objects = false) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

DecodingError refusal(const std::string& text) {
    try {
        JSONDocument::parse(text);
    } catch (const DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "read: " << text.substr(0, 80);
    return DecodingError(DecodingError::Kind::keyNotFound, "");
}

TEST(JSONDocument, ReadsWhatTheLibraryReads) {
    for (const std::string& text : std::vector<std::string>{
             R"({"rules":[{"action":"block","domain":"ads.example"}],"blockNewApps":true})",
             R"([1,-2,3.5,"x",null,false])", R"("caf\u00e9")", " {} ", "18446744073709551615",
             nested(JSONDocument::maxDepth), nested(JSONDocument::maxDepth, true)}) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(JSONDocument::parse(text), json::parse(text));
    }
}

TEST(JSONDocument, RefusesTextThatIsNotOneJSONValue) {
    for (const std::string& text :
         std::vector<std::string>{"", "{", "[1,]", "{} {}", "{\"a\":\"\xFF\"}", "NaN", "// note\n{}"}) {
        SCOPED_TRACE(text);
        const DecodingError error = refusal(text);
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        std::string libraryWords;
        try {
            [[maybe_unused]] const json parsed = json::parse(text);
        } catch (const json::parse_error& parseError) {
            libraryWords = parseError.what();
        }
        EXPECT_EQ(error.what(), libraryWords);
    }
}

TEST(JSONDocument, RefusesNestingDeeperThanTheLimit) {
    const std::string tenMillion = std::string(10000000, '[') + std::string(10000000, ']');
    for (const std::string& text : std::vector<std::string>{
             nested(JSONDocument::maxDepth + 1), nested(JSONDocument::maxDepth + 1, true),
             "{\"a\":[" + nested(JSONDocument::maxDepth - 1) + "]}", tenMillion}) {
        SCOPED_TRACE(text.substr(0, 80));
        const DecodingError error = refusal(text);
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_NE(std::string(error.what()).find("more than 64 levels deep"), std::string::npos)
            << error.what();
    }
}

// Every value counts, whatever its kind and wherever it lies: the outermost, arrays, objects (not
// their keys) and scalars. Nested arrays of a few values each and a flat array of empty objects,
// at the bound and one value past it.
TEST(JSONDocument, RefusesMoreValuesThanTheLimit) {
    const auto repeated = [](std::string_view piece, size_t times) {
        std::string text;
        text.reserve(piece.size() * times);
        for (size_t i = 0; i < times; ++i) text.append(piece);
        return text;
    };
    const size_t bound = JSONDocument::maxValues;
    // [{}, ...]: the array and its objects.
    const auto emptyObjects = [&](size_t values) { return "[{}" + repeated(",{}", values - 2) + "]"; };
    // {"k":[[1,null],...]}: the object, the outer array and three values per pair.
    const auto pairs = [&](size_t count) {
        return R"({"k":[[1,null])" + repeated(R"(,["t",true])", count - 1) + "]}";
    };
    EXPECT_NO_THROW(JSONDocument::parse(emptyObjects(bound)));
    EXPECT_NO_THROW(JSONDocument::parse(pairs((bound - 2) / 3)));
    for (const std::string& text : {emptyObjects(bound + 1), pairs((bound - 2) / 3 + 1)}) {
        SCOPED_TRACE(text.substr(0, 40));
        const DecodingError error = refusal(text);
        EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_NE(std::string(error.what()).find("holds more than 1000000 values"), std::string::npos)
            << error.what();
    }
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime counts what it allocated (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the heap holds now, as the allocator counts them: AddressSanitizer's own count where it
// runs, else the C library's (its pieces from the heap and those it maps apart).
size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Reads `text` as JSONDocument does, behind a limit of `maxBytes` built (and no other); whether the
// limit stopped it.
bool stoppedAtBytes(const std::string& text, size_t maxBytes) {
    json document;
    nlohmann::detail::json_sax_dom_parser<json> builder(document, false);
    JSONNestingLimit limited(builder, JSONDocument::maxDepth, SIZE_MAX, maxBytes);
    const bool read = json::sax_parse(text, &limited);
    EXPECT_EQ(read, !limited.tooLarge());
    return limited.tooLarge();
}

// The text of `count` copies of `piece` in an array, or, given `key`, as the members of an object
// whose keys start with it.
std::string repeated(std::string_view piece, size_t count, std::string_view key = {}) {
    std::string text(key.empty() ? "[" : "{");
    for (size_t i = 0; i < count; ++i) {
        if (!key.empty()) text += '"' + std::string(key) + std::to_string(i) + "\":";
        text += piece;
        text += ',';
    }
    text.back() = key.empty() ? ']' : '}';
    return text;
}

// What is built of a document stays within the bound in bytes, as the allocator counts it, however
// the text takes its memory: long keys (which are no values) under a field no model reads, texts
// long and short, empty objects and small arrays, and rules. Each document is read once by the
// library alone, which gives what it takes built; a bound one byte smaller stops it, and a bound of
// three times that reads it.
TEST(JSONNestingLimit, WhatIsBuiltStaysWithinTheBoundInBytes) {
    const std::string rule =
        R"({"app":{"signer":{"team":{"_0":"ABCDE12345"}},"identifier":"com.example.Browser"},)"
        R"("domain":"ads.example.net","action":"block","created":787000000.5})";
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"long keys", R"({"rules":[],"unknown":)" + repeated("0", 5'000, std::string(72, 'k')) + "}"},
        {"long keys of objects", repeated("{}", 5'000, std::string(16, 'k'))},
        {"long texts", repeated('"' + std::string(100, 't') + '"', 5'000)},
        {"short texts", repeated(R"("ab")", 10'000)},
        {"empty objects", repeated("{}", 10'000)},
        {"small arrays", repeated("[[1],[]]", 5'000)},
        {"rules", R"({"rules":)" + repeated(rule, 1'000) + "}"},
    };
    for (const auto& [name, text] : documents) {
        SCOPED_TRACE(name);
        const size_t before = heapBytes();
        size_t built = 0;
        {
            const json document = json::parse(text);
            built = heapBytes() - before;
        }
        EXPECT_TRUE(stoppedAtBytes(text, built - 1)) << built;
        EXPECT_FALSE(stoppedAtBytes(text, 3 * built)) << built;
    }
}

// Counts what reaches the builder behind the limit.
struct OpeningCounter {
    int opened = 0;
    int deepest = 0;
    int depth = 0;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool open() {
        ++opened;
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
};

TEST(JSONNestingLimit, TheBuilderNeverSeesAValueBeyondTheLimit) {
    OpeningCounter counter;
    JSONNestingLimit limited(counter, 3);
    EXPECT_FALSE(json::sax_parse(std::string("[{\"a\":[[[[[1]]]]]}]"), &limited));
    EXPECT_TRUE(limited.tooDeep());
    EXPECT_EQ(counter.opened, 3);
    EXPECT_EQ(counter.deepest, 3);

    // Depth is counted, not openings: siblings at the limit all pass.
    OpeningCounter siblings;
    JSONNestingLimit wide(siblings, 2);
    EXPECT_TRUE(json::sax_parse(std::string("[[1],[2],{\"a\":3},[]]"), &wide));
    EXPECT_FALSE(wide.tooDeep());
    EXPECT_EQ(siblings.opened, 5);
    EXPECT_EQ(siblings.depth, 0);
}

}  // namespace
}  // namespace tovrin
