#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin {

// The one canonical form of host names: a-z, 0-9, "-", "_" and "." only, labels of 1 to 63 bytes,
// at most 253 bytes, no empty label. Every name that enters a rule, a list, the policy or a
// lookup passes through here first, so that everything downstream compares plain bytes.
struct Hostname {
    static constexpr size_t maxLength = 253;

    // The canonical form of the bytes (A-Z folded, one trailing dot dropped), or none.
    static std::optional<std::string> normalize(std::string_view bytes);
    static std::optional<std::string> normalize(std::span<const uint8_t> bytes);

    // Like normalize, but also refuses a name whose last label is all digits (an IPv4 address).
    static std::optional<std::string> domain(std::string_view text);

    // What a person typed (a name, or a URL with scheme, path, query or fragment) as a domain;
    // international names are converted to their ASCII form.
    static std::optional<std::string> typed(std::string_view text);

    // The text to show for a canonical name: international names decoded, others unchanged.
    static std::string display(std::string_view name);

    // True when host is domain or lies below it, comparing ASCII letters without case.
    static bool isEqualOrSubdomain(std::string_view host, std::string_view domain);
};

}  // namespace tovrin
