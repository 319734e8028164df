// Host names from outside (server names, Host headers, list lines, typed text): every reading must
// stay in bounds and give only canonical names, and the fast normalisation must agree with a
// plain byte-by-byte reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/Hostname.h"
#include "TovrinCore/values/RegistrableDomain.h"
#include "tests/support/HostnameReference.h"

namespace {

using tovrin::Hostname;

using tovrin::test::normalizeByteByByte;

void check(bool condition) {
    if (!condition) std::abort();
}

bool isCanonical(const std::string& name) {
    return Hostname::normalize(name) == name;
}

bool lastLabelHasNonDigit(const std::string& name) {
    const auto dot = name.rfind('.');
    for (size_t i = dot == std::string::npos ? 0 : dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto normalized = Hostname::normalize(text);
    check(normalized == normalizeByteByByte(text));
    check(normalized == Hostname::normalize(std::span<const uint8_t>(data, size)));
    if (normalized) check(isCanonical(*normalized));

    const auto domain = Hostname::domain(text);
    check(domain.has_value() == (normalized && lastLabelHasNonDigit(*normalized)));
    if (domain) check(domain == normalized);

    if (const auto typed = Hostname::typed(text)) {
        check(isCanonical(*typed) && lastLabelHasNonDigit(*typed));
    }

    const std::string shown = Hostname::display(text);
    if (text.find("xn--") == std::string_view::npos) check(shown == text);

    // The first byte splits the rest into a host and a domain.
    if (size > 0) {
        const std::string_view rest = text.substr(1);
        const size_t split = data[0] % (rest.size() + 1);
        const std::string_view host = rest.substr(0, split), suffix = rest.substr(split);
        const bool below = Hostname::isEqualOrSubdomain(host, suffix);
        if (below) check(!suffix.empty());
    }

    (void)tovrin::RegistrableDomain::of(text);

    // A name inserted into a trie is found again under its own text.
    tovrin::DomainTrie::Builder builder;
    if (builder.insert(text, 1, tovrin::DomainTrie::Builder::Conflict::bitwiseUnion)) {
        const tovrin::DomainTrie trie = builder.build();
        check(trie.matchedBits(text) == 1);
        check(trie.lookup(text).has_value());
    }
    return 0;
}
