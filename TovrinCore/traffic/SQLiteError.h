#pragma once

#include <stdexcept>
#include <string>

namespace tovrin {

// A failed SQLite call, carrying the connection's error text at the moment it failed.
class SQLiteError : public std::runtime_error {
  public:
    explicit SQLiteError(const std::string& message) : std::runtime_error(message) {}

    std::string message() const { return what(); }
};

}  // namespace tovrin
