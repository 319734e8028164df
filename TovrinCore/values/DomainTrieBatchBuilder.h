#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TovrinCore/values/DomainTrie.h"

namespace tovrin {

// Builds a trie from batches of domains (one blocklist each), every domain of a batch with the
// batch's value and values meeting on one node joined by bitwise union: the trie a
// DomainTrie::Builder gives for the same inserts with Conflict::bitwiseUnion, node for node.
//
// Where that builder finds each label's node in a hash table, one random memory access per label,
// this one keeps each batch as its domains' label-key paths, sorted when the batch is added, and
// lays the trie out when built by merging the sorted batches: in that order the nodes of each
// level come out already in the trie's breadth-first order, so every array is written front to
// back. A path costs 24 bytes (and 8 more per label past the second) until the trie is built.
class DomainTrie::BatchBuilder {
  public:
    // Adds the batch's domains with `value`; gives how many were taken. Domains that
    // DomainTrie::Builder::insert refuses (an empty label, no label, more than 127 labels) are
    // skipped, and a value of 0 takes none.
    size_t add(const std::vector<std::string>& domains, uint8_t value);

    // The trie; the builder is left empty. Should the trie reach its size limits (more than 2^31
    // nodes, or 2^24 - 1 children under one node), the paths that would pass them are left out.
    DomainTrie build() &&;

  private:
    // A domain's label keys, top label first; the first two inline, the rest in the batch's
    // `deeperKeys` from `deeper` on.
    struct Path {
        uint64_t top = 0;
        uint64_t second = 0;
        uint32_t deeper = 0;
        uint8_t count = 0;
        uint8_t value = 0;
    };
    struct Batch {
        std::vector<Path> paths;  // sorted, each path once
        std::vector<uint64_t> deeperKeys;

        uint64_t key(const Path& path, size_t label) const {
            return label == 0 ? path.top : label == 1 ? path.second : deeperKeys[path.deeper + label - 2];
        }
    };
    class Layout;

    // Lexicographic order of the label keys, a path before every longer path it begins.
    static bool precedes(const Batch& first, const Path& a, const Batch& second, const Path& b);
    static bool samePath(const Batch& first, const Path& a, const Batch& second, const Path& b);
    // Calls visit(batch number, path) for every path of every batch in merged order.
    template <class Visit>
    void forEachInOrder(Visit&& visit) const;

    std::vector<Batch> batches_;
};

}  // namespace tovrin
