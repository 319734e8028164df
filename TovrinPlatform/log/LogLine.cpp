/*
 * Builds a record's message by walking its arguments in order. For each argument it copies the
 * literal text up to the placeholder's begin offset, collapsing "%%", then appends the value and
 * resumes at the placeholder's end. Values become text by kind; private texts pass through the
 * mask first, and every text is escaped.
 */
#include "TovrinPlatform/log/LogLine.h"

#include <cstdint>
#include <string_view>

namespace tovrin {

namespace {

void appendEscaped(std::string& line, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL become "\x" and two lowercase hex digits, so a line feed
        // becomes "\x0a". Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
        if (byte < 0x20 || byte == 0x7f) {
            line += "\\x";
            line += hex[byte >> 4];
            line += hex[byte & 0xf];
        } else {
            line += c;
        }
    }
}

void appendValue(std::string& line, const LogArgument& argument, const LogPrivacyMask& mask) {
    switch (argument.placeholder.kind) {
        case LogValueKind::text:
            if (argument.placeholder.privacy == LogPrivacy::privateHashed) {
                // The mask's output is escaped too, since with private data shown it is the
                // caller's own text.
                appendEscaped(line, mask.show(argument.text));
            } else {
                appendEscaped(line, argument.text);
            }
            return;
        case LogValueKind::integer:
            line += std::to_string(argument.number);
            return;
        case LogValueKind::boolean:
            line += argument.number != 0 ? "true" : "false";
            return;
        case LogValueKind::unsigned16:
            // The cast shows the number at the conversion's width, so -1 given to %{public}hu
            // shows as 65535.
            line += std::to_string(static_cast<uint16_t>(argument.number));
            return;
        case LogValueKind::unsigned32:
            line += std::to_string(static_cast<uint32_t>(argument.number));
            return;
    }
}

// The literal text between two conversions, with "%%" read as "%".
void appendLiteral(std::string& line, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        line += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
}

}  // namespace

std::string LogLine::message(const LogRecord& record, const LogPrivacyMask& mask) {
    std::string line;
    line.reserve(record.format.size() + 16 * record.arguments.size());
    size_t at = 0;
    for (const LogArgument& argument : record.arguments) {
        // Arguments must come in the order their placeholders stand in the format, as LogFormat
        // lists them.
        appendLiteral(line, record.format.substr(at, argument.placeholder.begin - at));
        appendValue(line, argument, mask);
        at = argument.placeholder.end;
    }
    appendLiteral(line, record.format.substr(at));
    return line;
}

}  // namespace tovrin
