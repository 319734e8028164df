/*
 * Reduces a host to its last two dot-separated labels, or three when the top label has two
 * characters and the one before it is in the fixed generic list; the kept labels are rejoined with
 * single dots.
 */
#include "TovrinCore/values/RegistrableDomain.h"

#include <algorithm>
#include <array>
#include <memory>

#include <absl/container/inlined_vector.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace tovrin {

namespace {

constexpr std::array<std::string_view, 16> genericSecondLevel = {"co",  "com", "net", "org", "gov", "edu",
                                                                 "ac",  "or",  "ne",  "go",  "mil", "gob",
                                                                 "nom", "sch", "ltd", "plc"};

bool isGenericSecondLevel(std::string_view label) {
    return std::find(genericSecondLevel.begin(), genericSecondLevel.end(), label) != genericSecondLevel.end();
}

// Whether the label is exactly two user-perceived characters. Canonical names are ASCII, where
// that is two bytes; other text is counted by grapheme clusters.
bool hasTwoCharacters(std::string_view label) {
    // Bytes below 0x80 except CR count one each; CR goes to ICU, where CR LF is one cluster.
    const bool simple = std::all_of(label.begin(), label.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    if (simple) return label.size() == 2;
    if (label.size() < 2) return false;

    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, label.data(), static_cast<int64_t>(label.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> textOwner(text, &utext_close);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaksOwner(breaks, &ubrk_close);
    ubrk_setUText(breaks, text, &status);
    // Any ICU failure answers false, so only two labels are kept.
    if (U_FAILURE(status)) return false;
    int characters = 0;
    // Counting stops after a third character, so long labels are not walked to the end.
    for (int32_t at = ubrk_next(breaks); at != UBRK_DONE && characters <= 2; at = ubrk_next(breaks))
        ++characters;
    return characters == 2;
}

}  // namespace

std::string RegistrableDomain::of(std::string_view host) {
    absl::InlinedVector<std::string_view, 8> labels;
    size_t start = 0;
    // The <= reads the label after the last dot; empty labels from leading, trailing or doubled
    // dots are dropped.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        if (dot > start) labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    if (labels.size() < 3) return std::string(host);
    const size_t n = labels.size();
    const size_t keep = (hasTwoCharacters(labels[n - 1]) && isGenericSecondLevel(labels[n - 2])) ? 3 : 2;
    std::string out;
    for (size_t i = n - keep; i < n; ++i) {
        if (!out.empty()) out.push_back('.');
        out.append(labels[i]);
    }
    return out;
}

}  // namespace tovrin
