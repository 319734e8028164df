#include "TovrinCore/values/Hostname.h"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>

namespace tovrin {

namespace {

// One forward pass; reading stops at the first byte that decides failure.
template <class Byte>
std::optional<std::string> normalizeBytes(const Byte* bytes, size_t count) {
    std::string out;
    out.reserve(count < Hostname::maxLength + 1 ? count : Hostname::maxLength + 1);
    size_t labelLength = 0;
    for (size_t i = 0; i < count; ++i) {
        if (out.size() > Hostname::maxLength) return std::nullopt;
        const auto c = static_cast<uint8_t>(bytes[i]);
        if (c == '.') {
            if (labelLength == 0) return std::nullopt;
            out.push_back('.');
            labelLength = 0;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c + 32));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            return std::nullopt;
        }
        if (labelLength == 63) return std::nullopt;
        ++labelLength;
    }
    if (out.empty()) return std::nullopt;
    if (out.back() == '.') out.pop_back();
    if (out.size() > Hostname::maxLength) return std::nullopt;
    return out;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Removes Unicode white space and line breaks at both ends; ill-formed UTF-8 at an end stops the
// trim there (the conversion that follows refuses it).
std::string_view trimUnicodeWhitespace(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t start = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The ASCII form of an international name (UTS #46, non-transitional); none when the text is not
// valid UTF-8 or a label is not allowed.
std::optional<std::string> toASCII(const std::string& text) {
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(text.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, FreeDeleter> owned(output);
    if (rc != IDN2_OK || output == nullptr) return std::nullopt;
    return std::string(output);
}

bool equalFoldingASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> Hostname::normalize(std::string_view bytes) {
    return normalizeBytes(bytes.data(), bytes.size());
}

std::optional<std::string> Hostname::normalize(std::span<const uint8_t> bytes) {
    return normalizeBytes(bytes.data(), bytes.size());
}

std::optional<std::string> Hostname::domain(std::string_view text) {
    auto name = normalize(text);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    const std::string_view last =
        dot == std::string::npos ? std::string_view(*name) : std::string_view(*name).substr(dot + 1);
    for (char c : last) {
        if (!isAsciiDigit(c)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> Hostname::typed(std::string_view text) {
    std::string_view rest = trimUnicodeWhitespace(text);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest = rest.substr(scheme + 3);
    if (const auto cut = rest.find_first_of("/?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty() || rest.size() > 1012) return std::nullopt;

    bool ascii = true;
    for (char c : rest) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) return domain(rest);

    // International names: UTS #46 non-transitional processing, as browsers do. A NUL byte would
    // cut the C string short and let a prefix through, so it refuses the text outright.
    if (rest.find('\0') != std::string_view::npos) return std::nullopt;
    const auto encoded = toASCII(std::string(rest));
    if (!encoded || encoded->empty()) return std::nullopt;
    return domain(*encoded);
}

std::string Hostname::display(std::string_view name) {
    if (name.find("xn--") == std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::string(name);
    }
    const std::string input(name);
    char* output = nullptr;
    const int rc = idn2_to_unicode_8z8z(input.c_str(), &output, 0);
    std::unique_ptr<char, FreeDeleter> owned(output);
    if (rc != IDN2_OK || output == nullptr || output[0] == '\0') return input;
    // The decoder alone accepts any Punycode, including labels that decode to look-alikes of dots
    // or slashes; show the decoded form only when it encodes back to this very name, which is the
    // validation that UTS #46 asks of every "xn--" label.
    const auto back = toASCII(output);
    if (!back || !equalFoldingASCII(*back, name)) return input;
    return output;
}

bool Hostname::isEqualOrSubdomain(std::string_view host, std::string_view domain) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (domain.empty() || host.size() < domain.size()) return false;
    const size_t offset = host.size() - domain.size();
    for (size_t i = domain.size(); i-- > 0;) {
        if (foldAscii(host[offset + i]) != foldAscii(domain[i])) return false;
    }
    return offset == 0 || host[offset - 1] == '.';
}

}  // namespace tovrin
