#include "TovrinCore/values/TextOrder.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

const icu::Normalizer2& composition() {
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || nfc == nullptr) throw std::runtime_error("ICU composition data unavailable");
        return nfc;
    }();
    return *instance;
}

// What a text is compared by: its composed bytes, or its own bytes when it is ill-formed.
class SortKey {
  public:
    explicit SortKey(std::string_view text) : bytes_(text) {
        if (isASCII(text)) return;  // ASCII is composed already: the common case costs one scan
        wellFormed_ = UnicodeText::isWellFormed(text);
        // ICU measures texts in 32-bit lengths; no name shown in a list comes near that, and a
        // longer one is simply compared as it stands.
        if (!wellFormed_ || text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
        const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
        UErrorCode status = U_ZERO_ERROR;
        if (composition().isNormalizedUTF8(piece, status) || U_FAILURE(status)) return;
        icu::StringByteSink<std::string> sink(&composed_);
        status = U_ZERO_ERROR;
        composition().normalizeUTF8(0, piece, sink, nullptr, status);
        if (U_SUCCESS(status)) bytes_ = composed_;
    }
    SortKey(const SortKey&) = delete;
    SortKey& operator=(const SortKey&) = delete;

    bool wellFormed() const { return wellFormed_; }
    std::string_view bytes() const { return bytes_; }

  private:
    bool wellFormed_ = true;
    std::string composed_;
    std::string_view bytes_;
};

}  // namespace

std::weak_ordering TextOrder::compare(std::string_view a, std::string_view b) {
    const SortKey keyA(a);
    const SortKey keyB(b);
    if (keyA.wellFormed() != keyB.wellFormed())
        return keyA.wellFormed() ? std::weak_ordering::less : std::weak_ordering::greater;
    // Like memcmp, string comparison orders bytes as unsigned: UTF-8 byte order is scalar order.
    return keyA.bytes().compare(keyB.bytes()) <=> 0;
}

}  // namespace tovrin
