#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "TovrinCore/rules/RuleMatcher.h"

namespace tovrin {

// The containment and overlap relations among a list of rule conditions, computed once as bit
// matrices so that questions about every pair (or every triple) of rules are answered with word
// operations instead of repeated matcher comparisons. Bit j of a row stands for entry j.
class RuleRelations {
  public:
    using Word = uint64_t;
    using Row = std::span<const Word>;

    // `ids` names each matcher's identity: equal matchers carry equal ids (and are compared no
    // further), different matchers different ids.
    RuleRelations(std::span<const RuleMatcher* const> matchers, std::span<const size_t> ids);

    size_t size() const { return size_; }
    size_t words() const { return words_; }

    bool equal(size_t i, size_t j) const { return ids_[i] == ids_[j]; }
    // Bit j: matcher i lies inside matcher j and differs from it.
    Row strictlyInside(size_t i) const { return row(inside_, i); }
    // Bit j: matcher j lies inside matcher i and differs from it.
    Row strictlyContains(size_t i) const { return row(contains_, i); }
    // Bit j: matchers i and j overlap.
    Row overlapping(size_t i) const { return row(overlaps_, i); }

    static bool test(Row row, size_t j) { return (row[j / 64] >> (j % 64)) & 1; }

  private:
    Row row(const std::vector<Word>& matrix, size_t i) const {
        return Row(matrix.data() + i * words_, words_);
    }
    static void set(std::vector<Word>& matrix, size_t words, size_t i, size_t j) {
        matrix[i * words + j / 64] |= Word{1} << (j % 64);
    }

    size_t size_;
    size_t words_;
    std::vector<size_t> ids_;
    std::vector<Word> inside_;
    std::vector<Word> contains_;
    std::vector<Word> overlaps_;
};

}  // namespace tovrin
