#pragma once

#include <stdexcept>
#include <string>

namespace tovrin {

// The error a JSON writer raises when a value cannot be written as the document's format
// requires, such as a date that the format has no text for or a text that is not valid UTF-8.
class EncodingError : public std::runtime_error {
  public:
    explicit EncodingError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace tovrin
