#include "TovrinCore/values/UnicodeText.h"

#include <memory>
#include <new>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tovrin {

namespace {

bool isLineBreak(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The length of text, which ICU indexes with 32-bit offsets. Longer texts are not typed by
// anyone; they are cut rather than mis-indexed.
int32_t icuLength(std::string_view text) {
    return text.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(text.size());
}

// Ill-formed UTF-8 becomes U+FFFD.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text)));
}

// A character break iterator over UTF-8 text, which it reads in place.
class Characters {
  public:
    explicit Characters(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_.reset(utext_openUTF8(nullptr, text.data(), icuLength(text), &status));
        breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_SUCCESS(status) && breaks_) breaks_->setText(text_.get(), status);
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status) || !breaks_) {
            throw std::runtime_error(std::string("ICU cannot break text into characters: ") +
                                     u_errorName(status));
        }
    }

    icu::BreakIterator& breaks() { return *breaks_; }

  private:
    std::unique_ptr<UText, decltype(&utext_close)> text_{nullptr, &utext_close};
    std::unique_ptr<icu::BreakIterator> breaks_;
};

// The text without the characters at both ends for which `trim` holds. An ill-formed sequence
// stops the trim at that end.
template <class Predicate>
std::string_view trimmedWhere(std::string_view text, Predicate trim) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !trim(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !trim(c)) break;
        end = previous;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

std::string_view UnicodeText::trimmed(std::string_view text) {
    return trimmedWhere(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string_view UnicodeText::trimmedSpaces(std::string_view text) {
    return trimmedWhere(text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string_view UnicodeText::prefix(std::string_view text, size_t count) {
    if (count == 0) return text.substr(0, 0);
    // Every cluster holds at least one byte, so a short text cannot be too long.
    if (text.size() <= count) return text;

    Characters characters(text);
    icu::BreakIterator& breaks = characters.breaks();
    int32_t boundary = breaks.first();
    for (size_t i = 0; i < count; ++i) {
        const int32_t next = breaks.next();
        if (next == icu::BreakIterator::DONE) return text;
        boundary = next;
    }
    // Offsets of a UTF-8 UText are byte offsets into the text.
    return text.substr(0, static_cast<size_t>(boundary));
}

bool UnicodeText::equalIgnoringCase(std::string_view a, std::string_view b) {
    const icu::UnicodeString first = unicode(a);
    const icu::UnicodeString second = unicode(b);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t order = unorm_compare(first.getBuffer(), first.length(), second.getBuffer(), second.length(),
                                        U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

std::vector<std::string_view> UnicodeText::split(std::string_view text, std::string_view bytes,
                                                 bool atWhiteSpace, bool atLineBreaks) {
    std::vector<std::string_view> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = icuLength(text);
    auto separates = [&](int32_t at) {
        UChar32 c;
        U8_NEXT(s, at, length, c);
        if (c < 0) return false;
        return (c < 0x80 && bytes.find(static_cast<char>(c)) != std::string_view::npos) ||
               (atWhiteSpace && u_isUWhiteSpace(c)) || (atLineBreaks && isLineBreak(c));
    };
    auto keep = [&](int32_t from, int32_t to) {
        if (to > from)
            pieces.push_back(text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    };

    // A character is a grapheme cluster, and it separates when its first scalar does; so CR LF is
    // one break, and a combining mark after a separator goes with it.
    Characters characters(text);
    icu::BreakIterator& breaks = characters.breaks();
    int32_t start = 0;
    for (int32_t begin = breaks.first(), end = breaks.next(); end != icu::BreakIterator::DONE;
         begin = end, end = breaks.next()) {
        if (separates(begin)) {
            keep(start, begin);
            start = end;
        }
    }
    keep(start, length);
    return pieces;
}

bool UnicodeText::isWellFormed(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int64_t>(bytes.size());
    for (int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string UnicodeText::wellFormed(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = icuLength(bytes);
    std::string text;
    text.reserve(static_cast<size_t>(length));
    // Well-formed runs are copied whole: a downloaded list is megabytes of ASCII.
    int32_t copied = 0;
    for (int32_t i = 0; i < length;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (c == 0xFFFD) {
            text.append(bytes.substr(static_cast<size_t>(copied), static_cast<size_t>(start - copied)));
            text.append("\xEF\xBF\xBD");
            copied = i;
        }
    }
    text.append(bytes.substr(static_cast<size_t>(copied), static_cast<size_t>(length - copied)));
    return text;
}

}  // namespace tovrin
