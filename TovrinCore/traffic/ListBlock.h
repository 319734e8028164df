#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// One connection stopped by an installed blocklist, as the companion app shows it to its user:
// which app, which host, which list, and when. Numbered from 1 in the order the filter noted the
// hits, so that a client can ask for those after the last one it has.
struct ListBlock {
    int64_t sequence = 0;
    std::optional<AppIdentity> app;  // none when the flow's app was not identified
    std::string host;                // as the verdict saw it: a name or an address text
    std::string list;                // identifier of the list that matched
    Date date = 0;                   // time of the verdict

    // {"sequence", "app", "host", "list", "date"} in that order; "app" is left out when absent and
    // may be missing when reading; other keys are ignored. Writing raises EncodingError for a date
    // that is not finite; reading raises DecodingError.
    nlohmann::ordered_json toJSON() const;
    static ListBlock fromJSON(const nlohmann::json& json);

    friend bool operator==(const ListBlock&, const ListBlock&) = default;
};

}  // namespace tovrin
