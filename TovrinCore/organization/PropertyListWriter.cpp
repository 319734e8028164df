/*
 * Serialises a PropertyListValue tree into XML property-list text. xml() writes the fixed header
 * and hands the root to Writer::value, which recurses through arrays and dictionaries. Each
 * element goes on its own line of the shared out string, indented by one tab per nesting depth,
 * and then the plist root is closed. Texts and keys go through escaped, reals through real, data
 * through base64 and dates through InternetDateTime::format; a value the output could not carry
 * faithfully raises WriteError, so no partial document is returned.
 */
#include "TovrinCore/organization/PropertyListWriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include "TovrinCore/values/InternetDateTime.h"

namespace tovrin {

namespace {

constexpr std::string_view header =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

bool isXMLCharacter(UChar32 c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c != 0xFFFE && c != 0xFFFF;
}

class Writer {
  public:
    std::string out;

    // Each case dereferences its accessor without a check, which holds because kind() names the
    // alternative actually stored.
    void value(const PropertyListValue& value, int depth) {
        switch (value.kind()) {
            case PropertyListValue::Kind::text:
                element("string", escaped(*value.text()), depth);
                break;
            case PropertyListValue::Kind::integer:
                element("integer", std::to_string(*value.integer()), depth);
                break;
            case PropertyListValue::Kind::real:
                element("real", real(*value.real()), depth);
                break;
            case PropertyListValue::Kind::boolean:
                line(*value.boolean() ? "<true/>" : "<false/>", depth);
                break;
            case PropertyListValue::Kind::date: {
                const auto text = InternetDateTime::format(*value.date());
                // A date that format() cannot render is refused rather than written as an empty or
                // wrong element.
                if (!text) throw PropertyListWriter::WriteError("a date outside the years 0001 to 9999");
                element("date", *text, depth);
                break;
            }
            case PropertyListValue::Kind::data:
                element("data", base64(*value.data()), depth);
                break;
            case PropertyListValue::Kind::array: {
                const auto& items = *value.array();
                // An empty array becomes the self-closing form; returning the void call ends the
                // case just as break would.
                if (items.empty()) return line("<array/>", depth);
                line("<array>", depth);
                for (const auto& item : items) this->value(item, depth + 1);
                line("</array>", depth);
                break;
            }
            case PropertyListValue::Kind::dictionary: {
                const auto& entries = *value.dictionary();
                if (entries.empty()) return line("<dict/>", depth);
                line("<dict>", depth);
                // The map's std::less order puts keys in byte order; each key line is followed by
                // its value at the same depth.
                for (const auto& [key, item] : entries) {
                    element("key", escaped(key), depth + 1);
                    this->value(item, depth + 1);
                }
                line("</dict>", depth);
                break;
            }
        }
    }

  private:
    void line(std::string_view text, int depth) {
        out.append(static_cast<size_t>(depth), '\t');
        out.append(text);
        out.push_back('\n');
    }

    // Content is appended as given, so callers pass either escaped text or text that holds no
    // markup.
    void element(std::string_view name, std::string_view content, int depth) {
        out.append(static_cast<size_t>(depth), '\t');
        out.append("<").append(name).append(">");
        out.append(content);
        out.append("</").append(name).append(">\n");
    }

    // Markup characters become entities; a carriage return becomes a character reference, since
    // a reader turns a literal one (and a CR LF pair) into a line feed.
    static std::string escaped(std::string_view text) {
        // U8_NEXT indexes with int32_t offsets, so a longer text could not be walked.
        if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw PropertyListWriter::WriteError("a text too long to write");
        }
        std::string result;
        result.reserve(text.size());
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const auto length = static_cast<int32_t>(text.size());
        for (int32_t i = 0; i < length;) {
            const int32_t start = i;
            UChar32 c;
            // Moves i past one code point; c comes back negative for a malformed sequence.
            U8_NEXT(bytes, i, length, c);
            if (c < 0) throw PropertyListWriter::WriteError("a text that is not valid UTF-8");
            if (!isXMLCharacter(c)) {
                throw PropertyListWriter::WriteError("a text holding a character XML cannot carry");
            }
            switch (c) {
                case '&':
                    result += "&amp;";
                    break;
                case '<':
                    result += "&lt;";
                    break;
                case '>':
                    result += "&gt;";
                    break;
                case '\r':
                    result += "&#13;";
                    break;
                default:
                    // Any other character is copied as its original bytes, from start up to the
                    // new i.
                    result.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            }
        }
        return result;
    }

    // The shortest text that reads back as the same number.
    static std::string real(double number) {
        // NaN and the infinities are written as these fixed words instead of going through
        // to_chars.
        if (std::isnan(number)) return "nan";
        if (std::isinf(number)) return number > 0 ? "+infinity" : "-infinity";
        char buffer[32];
        // to_chars without a precision gives the shortest round-trip form, and any double in that
        // form fits in 32 bytes.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        return std::string(buffer, result.ptr);
    }

    static std::string base64(const PropertyListValue::Data& data) {
        // The cap keeps the encoded length, 4 characters for every 3 bytes, within the int that
        // EVP_EncodeBlock takes and returns.
        if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3)) {
            throw PropertyListWriter::WriteError("data too long to write");
        }
        // Leaves room for the NUL that EVP_EncodeBlock writes. For 5 bytes: 4*((5+2)/3)+1 = 9, and
        // the resize then trims to the 8 characters written.
        std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                            static_cast<int>(data.size()));
        text.resize(static_cast<size_t>(written));
        return text;
    }
};

}  // namespace

// A fresh Writer for each call means out is never shared between documents; if value throws, the
// partial text is dropped with it.
std::string PropertyListWriter::xml(const PropertyListValue& root) {
    Writer writer;
    writer.out.append(header);
    writer.value(root, 0);
    writer.out.append("</plist>\n");
    return std::move(writer.out);
}

}  // namespace tovrin
