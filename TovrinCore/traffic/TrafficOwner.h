#pragma once

#include <cstdint>
#include <optional>

namespace tovrin {

// Whose traffic a flow is: the login account that opened it, or the system for everything else
// (root, service accounts, and the reserved ids at the top of the range such as nobody's).
struct TrafficOwner {
    static constexpr uint32_t system = 0;

    static constexpr uint32_t of(uint32_t uid) {
        return uid >= firstAccount && uid <= lastAccount ? uid : system;
    }

    // Whether a user may see traffic of the owner: the system's traffic is everyone's, an
    // account's only its own; no viewer (the filter itself) sees every owner.
    static constexpr bool isVisible(uint32_t owner, std::optional<uint32_t> viewer) {
        return owner == system || !viewer || owner == of(*viewer);
    }

  private:
    static constexpr uint32_t firstAccount = 501;
    static constexpr uint32_t lastAccount = 0xFFFFFEFF;
};

}  // namespace tovrin
