#pragma once

#include <string>
#include <string_view>

namespace tovrin {

// The domain under which a host was registered, by a simple rule rather than the public suffix
// list: the last two labels, or three when the top label is a two-letter country code and the
// label before it is a common generic second level ("co.uk", "com.au"). Used to group traffic
// for display only, never to decide.
struct RegistrableDomain {
    static std::string of(std::string_view host);
};

}  // namespace tovrin
