#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/values/HugePageAllocator.h"

namespace tovrin {

// An immutable trie of domain labels, walked from the top-level label down (a.example.com is the
// path com, example, a), with one value byte per node whose meaning belongs to the caller (list
// bits, or allow and block bits). Labels are stored as 64-bit hashes keyed per process, so a trie
// is valid only in the process that built it and is never stored or sent.
//
// Nodes are numbered breadth-first; each node's children are contiguous and sorted by hash, so a
// child is found by binary search. One flat array of 16-byte nodes, each holding the hash of the
// label that leads to it, its first child and its meta word, so that the search that finds a child
// has also fetched what is needed to step onto it.
//
// Real lists give some nodes a great many children (a top-level label such as "com" has hundreds
// of thousands), and a binary search over those reaches a fresh cache line at nearly every step.
// Such wide nodes also get a child index: their run of children is cut into buckets of about eight
// by the top bits of the hash (the hashes are keyed and so spread evenly), and the index holds
// where each bucket starts and a mask of a few more hash bits of its children. A lookup reads one
// index entry, which turns most labels that are not there away at once, and otherwise searches one
// bucket of about two cache lines. The index costs at most one byte per node.
class DomainTrie {
  public:
    static constexpr size_t maxLabels = 127;

    struct Match {
        uint8_t value = 0;
        int depth = 0;
        friend bool operator==(const Match&, const Match&) = default;
    };

    // The keys of a host's labels, top-level label first, computed once so that one host can be
    // looked up in several tries without hashing it again. `failed` is set when the walk met an
    // empty label (the keys before it still count for lookups). Keys past maxLabels + 1 are not
    // kept: no inserted domain is that deep, so a lookup could not go further anyway.
    struct LabelKeys {
        std::array<uint64_t, maxLabels + 1> keys;
        size_t count = 0;
        bool failed = false;
        bool truncated = false;

        static void of(std::string_view host, LabelKeys& out);
    };

    // Reads a host's labels from the top-level label down and gives each label's key when asked,
    // so that a walk that stops early hashes no label it does not need.
    class LabelCursor {
      public:
        explicit LabelCursor(std::string_view host);
        // The key of the next label; false when there is none, either because the text is used up
        // or because an empty label (a doubled dot) ends the walk, which sets failed().
        bool next(uint64_t& key);
        bool failed() const { return failed_; }

      private:
        const char* first_;
        const char* last_;
        const char* position_;
        bool failed_ = false;
    };

    class Builder;
    // Builds a trie from whole batches of domains at once (DomainTrieBatchBuilder.h).
    class BatchBuilder;

    DomainTrie();

    uint8_t matchedBits(std::string_view host) const;
    uint8_t matchedBits(const LabelKeys& keys) const;
    std::optional<Match> lookup(std::string_view host) const;
    std::optional<Match> lookup(const LabelKeys& keys) const;
    // Bit d of first/second is set when the node at depth d (1 to 31) on the host's path has value
    // bit 0/bit 1 set. Bit 0 of both masks is always clear.
    std::pair<uint32_t, uint32_t> levels(std::string_view host) const;
    std::pair<uint32_t, uint32_t> levels(const LabelKeys& keys) const;

    // Starts fetching what a lookup of these keys will read below the top-level label, which is
    // the first part of a large trie not likely to be in the caches, so that a caller with other
    // work to do before the lookup has the fetch overlap that work. Changes nothing.
    void prefetch(const LabelKeys& keys) const;

    bool isEmpty() const { return nodes_.size() < 2; }
    size_t nodeCount() const { return nodes_.size(); }
    // Bytes held: 16 per node, and the child index when some node is wide.
    size_t memoryFootprint() const { return nodeCount() * 16 + childIndex_.size() * sizeof(Slot); }

    // The trie of a new builder, made once and shared.
    static const std::shared_ptr<const DomainTrie>& empty();

    friend bool operator==(const DomainTrie&, const DomainTrie&) = default;

  private:
    friend class Builder;
    friend class BatchBuilder;

    // Nodes with at least this many children are indexed; below it a binary search touches few
    // cache lines anyway.
    static constexpr uint32_t indexedChildCount = 16;
    // Index slots are laid over the node numbers, one per eight: a wide node whose children are
    // nodes [first, first + count) owns the slots [slotOf(first), slotOf(first + count)), which no
    // other node's children overlap, so no node needs a field saying where its slots are.
    static constexpr uint32_t childrenPerSlotShift = 3;
    static uint32_t slotOf(uint32_t node) {
        return (node + (uint32_t{1} << childrenPerSlotShift) - 1) >> childrenPerSlotShift;
    }
    // The bucket of a key among `buckets`: a key's rank scaled down, which keeps the order of the
    // keys, so each bucket is a contiguous part of the sorted run.
    static uint32_t bucketOf(uint64_t key, uint32_t buckets) {
        return static_cast<uint32_t>(((key >> 32) * buckets) >> 32);
    }
    // Fills childIndex_ from the finished node arrays.
    void indexWideNodes();

    struct Node;
    // Part of a node's children, contiguous.
    struct Run {
        const Node* first;
        uint32_t count;
    };
    // Where among the node's children a child with this key can be: all of them, or for a wide
    // node the key's bucket; empty when the index shows that none has the key.
    Run candidates(const Node& node, uint64_t key) const;
    // The child with this key in the run, or null.
    static const Node* find(Run run, uint64_t key);
    // Starts fetching the run's cache lines.
    static void fetch(Run run);

    // Calls visit(value, depth) for every node on the host's path, top first, until visit gives
    // false; nextKey(key) gives the keys of the host's labels in turn.
    template <class NextKey, class Visit>
    void walkKeys(NextKey&& nextKey, Visit&& visit) const;
    template <class Visit>
    void walk(const LabelKeys& keys, Visit&& visit) const;
    template <class Visit>
    void walk(std::string_view host, Visit&& visit) const;

    // A node: the hash of the label that leads to it (0 for the root), its first child, and its
    // meta word (value in bits 0-7, child count in bits 8-31). A leaf's first child is where its
    // children would start: the first child of the next node that has some.
    struct alignas(16) Node {
        uint64_t hash = 0;
        uint32_t firstChild = 0;
        uint32_t meta = 0;
        uint8_t value() const { return static_cast<uint8_t>(meta & 0xff); }
        uint32_t childCount() const { return meta >> 8; }
        friend bool operator==(const Node&, const Node&) = default;
    };
    std::vector<Node, HugePageAllocator<Node>> nodes_;
    // One bucket of a wide node's children: the number of its first child, and a mask with bit
    // (hash & 31) set for each child in it, which turns most labels that are not there away
    // before the bucket's nodes are read.
    struct Slot {
        uint32_t begin = 0;
        uint32_t present = 0;
        friend bool operator==(const Slot&, const Slot&) = default;
    };
    // The slots of every wide node, over the node numbers from the first wide node's first slot
    // (slotBase_) to the last one's last; slots of no wide node stay zero. Empty when no node is
    // wide.
    std::vector<Slot, HugePageAllocator<Slot>> childIndex_;
    uint32_t slotBase_ = 0;
};

class DomainTrie::Builder {
  public:
    // What insert does when the domain's node already holds a value.
    enum class Conflict { keepExisting, keepLower, bitwiseUnion };

    static constexpr uint32_t maxNodes = uint32_t{1} << 31;
    static constexpr uint32_t maxChildren = (uint32_t{1} << 24) - 1;

    Builder();
    Builder(const Builder& other);
    Builder(Builder&& other);
    Builder& operator=(const Builder& other);
    Builder& operator=(Builder&& other);
    ~Builder();

    // Makes room for this many nodes in all, root included, so that a builder about to take a
    // known number of names does not grow its tables step by step.
    void reserve(size_t expectedNodes);
    // Adds the domain's label path and sets its last node's value. False (and nothing changed)
    // for value 0, an empty label, no label, more than 127 labels, or when the trie would pass
    // its size limits.
    bool insert(std::string_view domain, uint8_t value, Conflict onConflict);
    // The trie; the builder is left unchanged.
    DomainTrie build() const&;
    // The same trie from a builder that is done: its link table is freed before the trie's
    // arrays are made, so the two are never held at once. The builder is left empty.
    DomainTrie build() &&;

    size_t nodeCount() const;

  private:
    struct Nodes;
    static DomainTrie build(const Nodes& nodes);

    // On the heap, so that the link table's hasher, which reads the node arrays, stays valid
    // when the builder moves.
    std::unique_ptr<Nodes> nodes_;
};
}  // namespace tovrin
