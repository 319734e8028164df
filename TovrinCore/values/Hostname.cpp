#include "TovrinCore/values/Hostname.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <idn2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

#if !defined(__SSE2__)
// What each byte becomes in a canonical name: itself, its lower-case letter, or 0 when the byte
// makes the name invalid. The dot maps to itself and is handled apart.
constexpr std::array<char, 256> canonicalBytes = [] {
    std::array<char, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<char>(c + 32);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<char>(c);
    table['-'] = '-';
    table['_'] = '_';
    table['.'] = '.';
    return table;
}();
#endif

// Checks the label that ends at `end` (exclusive) and starts at `start`: 1 to 63 bytes.
inline bool labelFits(size_t start, size_t end) {
    return end > start && end - start <= 63;
}

// One forward pass into a buffer on the stack (a canonical name and its one trailing dot fit in
// it), then one allocation for the result. Every byte maps to one output byte, so a name longer
// than 254 bytes can never be canonical and is refused before reading; every byte outside the
// canonical set refuses the name wherever it stands, so sixteen bytes can be checked at once.
template <class Byte>
std::optional<std::string> normalizeBytes(const Byte* bytes, size_t count) {
    if (count == 0 || count > Hostname::maxLength + 1) return std::nullopt;
    const auto* in = reinterpret_cast<const uint8_t*>(bytes);
    std::optional<std::string> result(std::in_place);
    size_t labelStart = 0;
#if defined(__SSE2__)
    // The output goes straight into the result; short names, whose one chunk is padded, into a
    // buffer on the stack first.
    char shortName[16];
    char* out = shortName;
    if (count >= 16) {
        result->resize(count);
        out = result->data();
    }
    const auto inRange = [](__m128i x, char low, char high) {
        const __m128i offset = _mm_sub_epi8(x, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_subs_epu8(offset, _mm_set1_epi8(static_cast<char>(high - low))),
                              _mm_setzero_si128());
    };
    // Checks, folds and stores the 16 bytes at `at`; dots before `fresh` were handled already.
    const auto chunk = [&](__m128i x, size_t at, size_t fresh) {
        const __m128i upper = inRange(x, 'A', 'Z');
        const __m128i dots = _mm_cmpeq_epi8(x, _mm_set1_epi8('.'));
        __m128i valid = _mm_or_si128(inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z'), dots);
        valid = _mm_or_si128(valid, inRange(x, '0', '9'));
        valid = _mm_or_si128(valid, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
        valid = _mm_or_si128(valid, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
        if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                         _mm_add_epi8(x, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(dots)) & (0xFFFFu << (fresh - at));
        for (; mask != 0; mask &= mask - 1) {
            const size_t dot = at + static_cast<size_t>(__builtin_ctz(mask));
            if (!labelFits(labelStart, dot)) return false;
            labelStart = dot + 1;
        }
        return true;
    };
    if (count >= 16) {
        size_t i = 0;
        for (; i + 16 <= count; i += 16) {
            if (!chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), i, i)) return std::nullopt;
        }
        // The rest as the last 16 bytes, overlapping what was done.
        if (i < count) {
            const size_t at = count - 16;
            if (!chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)), at, i))
                return std::nullopt;
        }
    } else {
        // Short names are padded with a letter, which adds no dot and no invalid byte.
        alignas(16) uint8_t padded[16];
        std::memset(padded, 'a', sizeof padded);
        std::memcpy(padded, in, count);
        if (!chunk(_mm_load_si128(reinterpret_cast<const __m128i*>(padded)), 0, 0)) return std::nullopt;
    }
#else
    result->resize(count);
    char* out = result->data();
    for (size_t i = 0; i < count; ++i) {
        const char c = canonicalBytes[in[i]];
        if (c == 0) return std::nullopt;
        if (c == '.') {
            if (!labelFits(labelStart, i)) return std::nullopt;
            labelStart = i + 1;
        }
        out[i] = c;
    }
#endif
    size_t length = count;
    if (out[length - 1] == '.') {
        --length;  // the one trailing dot; its label was checked at the dot
    } else if (!labelFits(labelStart, count)) {
        return std::nullopt;
    }
    if (length > Hostname::maxLength) return std::nullopt;
    if (out == result->data()) {
        result->resize(length);
    } else {
        result->assign(out, length);
    }
    return result;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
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
    std::string_view rest = UnicodeText::trimmed(text);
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
