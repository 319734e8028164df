#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// One domain blocklist the filter holds: its id, how many names it has and when its text was
// stored; for a custom list also the user's name for it and the address it came from. The names
// themselves travel separately.
struct InstalledBlocklist {
    std::string id;
    int64_t domainCount = 0;
    Date updated = 0;
    std::optional<std::string> name;       // custom lists only
    std::optional<std::string> sourceURL;  // custom lists only

    InstalledBlocklist(std::string id, int64_t domainCount, Date updated, std::optional<std::string> name,
                       std::optional<std::string> sourceURL)
        : id(std::move(id)),
          domainCount(domainCount),
          updated(updated),
          name(std::move(name)),
          sourceURL(std::move(sourceURL)) {}

    // How the list is shown: the catalogue entry for a catalogue id (whatever the record's own
    // name), a custom source for a custom id (named by `name`, else by the id; its address only
    // when `sourceURL` is an absolute URL with a scheme and a host), none for any other id.
    std::optional<BlocklistSource> source() const;

    // "id", "domainCount" and "updated" always; "name" and "sourceURL" only when present. Raises
    // EncodingError for an `updated` that is not finite.
    nlohmann::ordered_json toJSON() const;
    static InstalledBlocklist fromJSON(const nlohmann::json& json);

    friend bool operator==(const InstalledBlocklist&, const InstalledBlocklist&) = default;
};

}  // namespace tovrin
