#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tovrin {

// The owner of a flow, from word 1 of its app's audit token (the effective user id): that user
// id when it names a person's account (501 to 0xFFFFFEFF), else 0, the system. An absent token,
// or one that is not 32 bytes long, gives 0.
uint32_t ownerUID(std::optional<std::span<const uint8_t>> auditToken);

}  // namespace tovrin
