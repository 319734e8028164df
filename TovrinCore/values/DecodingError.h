#pragma once

#include <stdexcept>
#include <string>

namespace tovrin {

// The error a JSON reader raises when a record does not read. A record that fails to read fails
// its container as a whole, so the error travels up to whoever decoded the outermost value.
class DecodingError : public std::runtime_error {
  public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    std::string description() const { return what(); }

  private:
    Kind kind_;
};

}  // namespace tovrin
