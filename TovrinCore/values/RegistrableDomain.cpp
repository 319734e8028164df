#include "TovrinCore/values/RegistrableDomain.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>

namespace tovrin {

namespace {

constexpr std::array<std::string_view, 16> genericSecondLevel = {"co",  "com", "net", "org", "gov", "edu",
                                                                 "ac",  "or",  "ne",  "go",  "mil", "gob",
                                                                 "nom", "sch", "ltd", "plc"};

bool isGenericSecondLevel(std::string_view label) {
    return std::find(genericSecondLevel.begin(), genericSecondLevel.end(), label) != genericSecondLevel.end();
}

}  // namespace

std::string RegistrableDomain::of(std::string_view host) {
    absl::InlinedVector<std::string_view, 8> labels;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos) dot = host.size();
        if (dot > start) labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    if (labels.size() < 3) return std::string(host);
    const size_t n = labels.size();
    const size_t keep = (labels[n - 1].size() == 2 && isGenericSecondLevel(labels[n - 2])) ? 3 : 2;
    std::string out;
    for (size_t i = n - keep; i < n; ++i) {
        if (!out.empty()) out.push_back('.');
        out.append(labels[i]);
    }
    return out;
}

}  // namespace tovrin
