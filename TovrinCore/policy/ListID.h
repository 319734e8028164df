#pragma once

#include <cstddef>
#include <string_view>

#include <absl/container/inlined_vector.h>

namespace tovrin {

// The id of a blocklist as a decision names it. Installed ids are at most 23 bytes (catalogue ids and
// "custom-" with up to 16 characters), and those are held inline so that a decision naming a list
// allocates nothing on the flow path. A longer id still works: it moves to the heap, whole.
class ListID {
  public:
    static constexpr size_t inlineCapacity = 23;

    ListID() = default;
    explicit ListID(std::string_view text) : chars_(text.begin(), text.end()) {}

    std::string_view view() const { return {chars_.data(), chars_.size()}; }
    bool empty() const { return chars_.empty(); }
    size_t size() const { return chars_.size(); }

    friend bool operator==(const ListID& a, const ListID& b) { return a.view() == b.view(); }
    friend bool operator==(const ListID& a, std::string_view b) { return a.view() == b; }

  private:
    absl::InlinedVector<char, inlineCapacity> chars_;
};

}  // namespace tovrin
