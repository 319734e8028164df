#pragma once

#include <stdexcept>

namespace tovrin {

// Why a capture could not be replayed at all: the file cannot be read as a capture, its link type
// is not one the replay reads, or the filter did not start. The text says which, for the user.
class ReplayError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovrin
