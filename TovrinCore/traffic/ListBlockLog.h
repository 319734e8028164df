#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/traffic/ListBlock.h"
#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The latest blocklist hits of this process, oldest first, for the companion app to show as they
// happen. A site blocked without pause would flood the user, so hits are collapsed: one per
// owner, app, list and registrable domain in any 600 seconds, the first one's host kept. Lives in
// memory only; numbering starts at 1 in every process and never goes back.
class ListBlockLog {
  public:
    static constexpr size_t capacity = 200;
    static constexpr double collapseSeconds = 600;

    // Keeps the hit unless a held one of the same owner, app, list and registrable domain is
    // dated less than 600 seconds before it (or after it); a collapsed hit uses no number. Past
    // the capacity the oldest hits go.
    void note(uint32_t owner, const std::optional<AppIdentity>& app, std::string_view host, std::string_view list,
              Date at);

    // The held hits numbered above `sequence` whose owner the viewer may see, oldest first.
    std::vector<ListBlock> after(int64_t sequence, std::optional<uint32_t> viewer) const;

  private:
    struct Entry {
        uint32_t owner;
        std::string site;  // registrable domain of the block's host, worked out once
        ListBlock block;
    };

    std::deque<Entry> entries_;
    int64_t nextSequence_ = 1;
};

}  // namespace tovrin
