#pragma once

#include <absl/functional/any_invocable.h>

namespace tovrin {

// A piece of work handed to a queue or the scheduler; it may own what it captures (move-only).
using Work = absl::AnyInvocable<void()>;

}  // namespace tovrin
