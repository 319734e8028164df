#include "TovrinCore/values/DomainTrie.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

constexpr uint64_t ones = 0x0101010101010101ULL;
constexpr uint64_t highBits = 0x8080808080808080ULL;
constexpr uint64_t lowBits = ~highBits;
constexpr bool littleEndian = std::endian::native == std::endian::little;

// ASCII "A" to "Z" folded to lower case in all eight bytes of a word at once; other bytes,
// including every byte from 0x80 up, are left as they are.
inline uint64_t foldUpperCase(uint64_t word) {
    const uint64_t low7 = word & lowBits;
    const uint64_t atLeastA = low7 + (0x80 - 'A') * ones;  // bit 7 set where the byte is >= "A"
    const uint64_t aboveZ = low7 + (0x7F - 'Z') * ones;    // bit 7 set where the byte is > "Z"
    const uint64_t upper = atLeastA & ~aboveZ & ~word & highBits;
    return word | (upper >> 2);
}

inline uint8_t foldUpperCase(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// Bit 7 of every byte of the word that is a dot, and no other bit.
inline uint64_t dotBits(uint64_t word) {
    const uint64_t x = word ^ ('.' * ones);
    return ~(((x & lowBits) + lowBits) | x | lowBits);
}

inline uint64_t load(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

// The start of the label that ends at `end`: just after the last dot before it, or `first`.
// Eight bytes are searched at a time while there are eight before `end`.
inline const char* labelStart(const char* first, const char* end) {
    if constexpr (littleEndian) {
        while (end - first >= 8) {
            if (const uint64_t dots = dotBits(load(end - 8)); dots != 0) {
                return end - 8 + (63 - std::countl_zero(dots)) / 8 + 1;
            }
            end -= 8;
        }
    }
    while (end > first && end[-1] != '.') --end;
    return end;
}

// The key of the label [begin, end) of the text [first, last): a fresh keyed hash fed the label's
// bytes from its last to its first, folded to lower case. Bytes are read eight at a time and
// reversed; the last few come from one read that reaches past the label into the rest of the text
// (never past the text), with the bytes outside the label masked off.
uint64_t labelKey(const char* first, const char* last, const char* begin, const char* end) {
    SipHasher13 hasher;
    const char* at = end;
    if constexpr (littleEndian) {
        for (; at - begin >= 8; at -= 8) hasher.addWord(foldUpperCase(__builtin_bswap64(load(at - 8))));
        const auto count = static_cast<unsigned>(at - begin);
        if (count == 0) {
            hasher.addTail(0, 0);
            return hasher.finish();
        }
        if (at - first >= 8) {
            // Reversed, the byte before `at` comes first; keep the label's `count` bytes.
            const uint64_t word = __builtin_bswap64(load(at - 8)) & ((uint64_t{1} << (8 * count)) - 1);
            hasher.addTail(foldUpperCase(word), count);
            return hasher.finish();
        }
        if (last - begin >= 8) {
            // Reversed, the eighth byte from `begin` comes first; shift the label's bytes down.
            const uint64_t word = __builtin_bswap64(load(begin)) >> (8 * (8 - count));
            hasher.addTail(foldUpperCase(word), count);
            return hasher.finish();
        }
    }
    uint64_t tail = 0;
    unsigned count = 0;
    while (at > begin) {
        tail |= uint64_t{foldUpperCase(static_cast<uint8_t>(*--at))} << (8 * count);
        if (++count == 8) {
            hasher.addWord(tail);
            tail = 0;
            count = 0;
        }
    }
    hasher.addTail(tail, count);
    return hasher.finish();
}

}  // namespace

DomainTrie::LabelCursor::LabelCursor(std::string_view host)
    : first_(host.data()), last_(host.data() + host.size()), position_(last_) {
    // One trailing dot is ignored.
    if (position_ > first_ && position_[-1] == '.') --position_;
}

bool DomainTrie::LabelCursor::next(uint64_t& key) {
    if (position_ == first_ || failed_) return false;
    const char* begin = labelStart(first_, position_);
    if (begin == position_) {
        failed_ = true;
        return false;
    }
    key = labelKey(first_, last_, begin, position_);
    // Step onto the dot, so the next label is read from just before it. A leading dot adds no
    // label: the position then reaches the start.
    position_ = begin > first_ ? begin - 1 : first_;
    return true;
}

void DomainTrie::LabelKeys::of(std::string_view host, LabelKeys& out) {
    out.count = 0;
    out.truncated = false;
    LabelCursor cursor(host);
    uint64_t key;
    while (cursor.next(key)) {
        if (out.count == out.keys.size()) {
            out.truncated = true;
            break;
        }
        out.keys[out.count++] = key;
    }
    out.failed = cursor.failed();
}

DomainTrie::DomainTrie() : nodes_(1) {}

[[gnu::always_inline]] inline DomainTrie::Run DomainTrie::candidates(const Node& node, uint64_t key) const {
    const uint32_t first = node.firstChild;
    const uint32_t count = node.childCount();
    if (count < indexedChildCount) return Run{nodes_.data() + first, count};
    const uint32_t slot = slotOf(first);
    const uint32_t buckets = slotOf(first + count) - slot;
    const Slot* const slots = childIndex_.data() + (slot - slotBase_);
    const uint32_t bucket = bucketOf(key, buckets);
    const Slot& found = slots[bucket];
    // A clear bit: no child of the bucket has the key's low bits. A set one: the bucket is not
    // empty.
    if ((found.present & (uint32_t{1} << (key & 31))) == 0) return Run{nullptr, 0};
    const uint32_t end = bucket + 1 < buckets ? slots[bucket + 1].begin : first + count;
    return Run{nodes_.data() + found.begin, end - found.begin};
}

inline void DomainTrie::fetch(Run run) {
    if (run.count == 0) return;
    for (uint32_t at = 0; at < run.count; at += 64 / sizeof(Node)) __builtin_prefetch(run.first + at);
    __builtin_prefetch(run.first + run.count - 1);
}

inline const DomainTrie::Node* DomainTrie::find(Run run, uint64_t key) {
    if (run.count == 0) return nullptr;
    // The hashes are sorted and distinct, so the one child that can match is the last whose hash
    // is not above the key. The search narrows without branches and compares for equality once
    // at the end.
    const Node* at = run.first;
    for (uint32_t count = run.count; count > 1;) {
        const uint32_t half = count / 2;
        at = at[half].hash <= key ? at + half : at;
        count -= half;
    }
    return at->hash == key ? at : nullptr;
}

template <class NextKey, class Visit>
void DomainTrie::walkKeys(NextKey&& nextKey, Visit&& visit) const {
    const Node* node = nodes_.data();
    for (int depth = 1;; ++depth) {
        if (node->childCount() == 0) return;
        // A short run is fetched while the next label is hashed; a wide node's bucket as soon as
        // the index names it.
        const bool indexed = node->childCount() >= indexedChildCount;
        if (!indexed) {
            __builtin_prefetch(nodes_.data() + node->firstChild);
            __builtin_prefetch(nodes_.data() + node->firstChild + node->childCount() - 1);
        }
        uint64_t key;
        if (!nextKey(key)) return;
        const Run run = candidates(*node, key);
        if (indexed) fetch(run);
        node = find(run, key);
        if (!node) return;
        if (!visit(node->value(), depth)) return;
    }
}

void DomainTrie::prefetch(const LabelKeys& keys) const {
    if (keys.count < 2) return;
    const Node* top = find(candidates(nodes_[0], keys.keys[0]), keys.keys[0]);
    if (top && top->childCount() > 0) fetch(candidates(*top, keys.keys[1]));
}

template <class Visit>
void DomainTrie::walk(const LabelKeys& keys, Visit&& visit) const {
    size_t next = 0;
    walkKeys(
        [&](uint64_t& key) {
            if (next == keys.count) return false;
            key = keys.keys[next++];
            return true;
        },
        std::forward<Visit>(visit));
}

template <class Visit>
void DomainTrie::walk(std::string_view host, Visit&& visit) const {
    LabelCursor cursor(host);
    walkKeys([&](uint64_t& key) { return cursor.next(key); }, std::forward<Visit>(visit));
}

namespace {

// What the three lookups gather along a host's path.
auto orBits(uint8_t& bits) {
    return [&bits](uint8_t value, int) {
        bits |= value;
        return true;
    };
}
auto deepest(std::optional<DomainTrie::Match>& match) {
    return [&match](uint8_t value, int depth) {
        if (value != 0) match = DomainTrie::Match{value, depth};
        return true;
    };
}
auto levelBits(uint32_t& first, uint32_t& second) {
    return [&first, &second](uint8_t value, int depth) {
        if (value & 1) first |= uint32_t{1} << depth;
        if (value & 2) second |= uint32_t{1} << depth;
        return depth < 31;
    };
}

}  // namespace

uint8_t DomainTrie::matchedBits(const LabelKeys& keys) const {
    uint8_t bits = 0;
    walk(keys, orBits(bits));
    return bits;
}

uint8_t DomainTrie::matchedBits(std::string_view host) const {
    uint8_t bits = 0;
    walk(host, orBits(bits));
    return bits;
}

std::optional<DomainTrie::Match> DomainTrie::lookup(const LabelKeys& keys) const {
    std::optional<Match> match;
    walk(keys, deepest(match));
    return match;
}

std::optional<DomainTrie::Match> DomainTrie::lookup(std::string_view host) const {
    std::optional<Match> match;
    walk(host, deepest(match));
    return match;
}

std::pair<uint32_t, uint32_t> DomainTrie::levels(const LabelKeys& keys) const {
    uint32_t first = 0, second = 0;
    walk(keys, levelBits(first, second));
    return {first, second};
}

std::pair<uint32_t, uint32_t> DomainTrie::levels(std::string_view host) const {
    uint32_t first = 0, second = 0;
    walk(host, levelBits(first, second));
    return {first, second};
}

void DomainTrie::indexWideNodes() {
    childIndex_.clear();
    slotBase_ = 0;
    const auto wide = [](const Node& node) { return node.childCount() >= indexedChildCount; };
    // Wide nodes' children come in node order, like the nodes themselves.
    const auto firstWide = std::find_if(nodes_.begin(), nodes_.end(), wide);
    if (firstWide == nodes_.end()) return;
    const auto lastWide = std::find_if(nodes_.rbegin(), nodes_.rend(), wide);
    slotBase_ = slotOf(firstWide->firstChild);
    childIndex_.assign(slotOf(lastWide->firstChild + lastWide->childCount()) - slotBase_, Slot{});
    for (const Node& node : nodes_) {
        if (!wide(node)) continue;
        const uint32_t first = node.firstChild;
        const uint32_t end = first + node.childCount();
        Slot* const slots = childIndex_.data() + (slotOf(first) - slotBase_);
        const uint32_t buckets = slotOf(end) - slotOf(first);
        // Slot k starts at the first child whose bucket is k or later; an empty bucket starts
        // where the next one does.
        uint32_t bucket = 0;
        slots[0].begin = first;
        for (uint32_t child = first; child < end; ++child) {
            const uint64_t hash = nodes_[child].hash;
            const uint32_t of = bucketOf(hash, buckets);
            while (bucket < of) slots[++bucket].begin = child;
            slots[bucket].present |= uint32_t{1} << (hash & 31);
        }
        while (bucket + 1 < buckets) slots[++bucket].begin = end;
    }
}

const std::shared_ptr<const DomainTrie>& DomainTrie::empty() {
    static const std::shared_ptr<const DomainTrie> trie =
        std::make_shared<const DomainTrie>(Builder().build());
    return trie;
}

// The builder's nodes in order of creation, each with its parent and the key of the label that
// leads to it, and the child links as one table of node numbers: a link is found by (parent,
// label key) through a hasher and an equality that read those two arrays, so each link costs a
// few bytes of table instead of a stored copy of its whole key.
struct DomainTrie::Builder::Nodes {
    struct Edge {
        uint32_t parent;
        uint64_t key;
    };
    static size_t mix(uint32_t parent, uint64_t key) {
        // Label keys are already keyed hashes; mixing in the parent is enough.
        return static_cast<size_t>(key ^ (uint64_t{parent} * 0x9E3779B97F4A7C15ULL));
    }
    struct Hash {
        using is_transparent = void;
        const Nodes* nodes;
        size_t operator()(uint32_t node) const { return mix(nodes->parents[node], nodes->keys[node]); }
        size_t operator()(const Edge& edge) const { return mix(edge.parent, edge.key); }
    };
    struct Equal {
        using is_transparent = void;
        const Nodes* nodes;
        bool operator()(uint32_t a, uint32_t b) const { return a == b; }
        bool operator()(uint32_t node, const Edge& edge) const {
            return nodes->keys[node] == edge.key && nodes->parents[node] == edge.parent;
        }
        bool operator()(const Edge& edge, uint32_t node) const { return (*this)(node, edge); }
    };

    std::vector<uint32_t> parents{0};
    std::vector<uint64_t> keys{0};
    std::vector<uint8_t> values{0};
    std::vector<uint32_t> childCounts{0};
    // Every node but the root, found by its parent and label key.
    absl::flat_hash_set<uint32_t, Hash, Equal> children{0, Hash{this}, Equal{this}};

    Nodes() = default;
    Nodes(const Nodes& other)
        : parents(other.parents),
          keys(other.keys),
          values(other.values),
          childCounts(other.childCounts),
          children(other.children.begin(), other.children.end(), other.children.size(), Hash{this},
                   Equal{this}) {}
    Nodes& operator=(const Nodes&) = delete;
};

DomainTrie::Builder::Builder() : nodes_(std::make_unique<Nodes>()) {}
DomainTrie::Builder::Builder(const Builder& other) : nodes_(std::make_unique<Nodes>(*other.nodes_)) {}
// A builder moved from is left empty rather than unusable.
DomainTrie::Builder::Builder(Builder&& other)
    : nodes_(std::exchange(other.nodes_, std::make_unique<Nodes>())) {}
DomainTrie::Builder& DomainTrie::Builder::operator=(const Builder& other) {
    if (this != &other) nodes_ = std::make_unique<Nodes>(*other.nodes_);
    return *this;
}
DomainTrie::Builder& DomainTrie::Builder::operator=(Builder&& other) {
    if (this != &other) nodes_ = std::exchange(other.nodes_, std::make_unique<Nodes>());
    return *this;
}
DomainTrie::Builder::~Builder() = default;

size_t DomainTrie::Builder::nodeCount() const {
    return nodes_->values.size();
}

void DomainTrie::Builder::reserve(size_t expectedNodes) {
    Nodes& nodes = *nodes_;
    expectedNodes = std::min<size_t>(expectedNodes, maxNodes);
    if (expectedNodes <= nodes.values.capacity()) return;
    nodes.parents.reserve(expectedNodes);
    nodes.keys.reserve(expectedNodes);
    nodes.values.reserve(expectedNodes);
    nodes.childCounts.reserve(expectedNodes);
    nodes.children.reserve(expectedNodes);
}

bool DomainTrie::Builder::insert(std::string_view domain, uint8_t value, Conflict onConflict) {
    if (value == 0) return false;
    LabelKeys keys;
    LabelKeys::of(domain, keys);
    if (keys.failed || keys.truncated || keys.count == 0 || keys.count > maxLabels) return false;
    Nodes& nodes = *nodes_;

    // Follow the existing path first, so that a refusal for size leaves nothing half-inserted.
    uint32_t node = 0;
    size_t depth = 0;
    while (depth < keys.count) {
        auto it = nodes.children.find(Nodes::Edge{node, keys.keys[depth]});
        if (it == nodes.children.end()) break;
        node = *it;
        ++depth;
    }
    const size_t newNodes = keys.count - depth;
    if (newNodes > 0) {
        if (nodes.values.size() + newNodes > maxNodes) return false;
        if (nodes.childCounts[node] >= maxChildren) return false;
    }
    for (; depth < keys.count; ++depth) {
        const auto child = static_cast<uint32_t>(nodes.values.size());
        // The arrays first: the table's hasher reads them.
        nodes.parents.push_back(node);
        nodes.keys.push_back(keys.keys[depth]);
        nodes.values.push_back(0);
        nodes.childCounts.push_back(0);
        nodes.children.insert(child);
        ++nodes.childCounts[node];
        node = child;
    }

    uint8_t& stored = nodes.values[node];
    if (stored == 0) {
        stored = value;
    } else {
        switch (onConflict) {
            case Conflict::keepExisting:
                break;
            case Conflict::keepLower:
                stored = std::min(stored, value);
                break;
            case Conflict::bitwiseUnion:
                stored = static_cast<uint8_t>(stored | value);
                break;
        }
    }
    return true;
}

DomainTrie DomainTrie::Builder::build() const& {
    return build(*nodes_);
}

DomainTrie DomainTrie::Builder::build() && {
    // The table is not needed to build: every link is also in the parent and key arrays.
    { auto table = std::move(nodes_->children); }
    const std::unique_ptr<Nodes> nodes = std::exchange(nodes_, std::make_unique<Nodes>());
    return build(*nodes);
}

DomainTrie DomainTrie::Builder::build(const Nodes& nodes) {
    const size_t count = nodes.values.size();

    // Group the nodes by parent (a counting sort over the parent array), then sort each group by
    // label key; the keys under one parent are distinct.
    // Each group's end is counted first, then filled backwards, which leaves its start behind.
    std::vector<uint32_t> groupStart(count + 1, 0);
    for (size_t child = 1; child < count; ++child) ++groupStart[nodes.parents[child]];
    for (size_t i = 1; i <= count; ++i) groupStart[i] += groupStart[i - 1];
    std::vector<uint32_t> grouped(count - 1);
    for (size_t child = count - 1; child >= 1; --child) {
        grouped[--groupStart[nodes.parents[child]]] = static_cast<uint32_t>(child);
    }
    std::vector<std::pair<uint64_t, uint32_t>> group;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t begin = groupStart[i];
        const uint32_t end = groupStart[i + 1];
        if (end - begin < 2) continue;
        group.clear();
        for (uint32_t at = begin; at < end; ++at) group.emplace_back(nodes.keys[grouped[at]], grouped[at]);
        std::sort(group.begin(), group.end());
        for (uint32_t at = begin; at < end; ++at) grouped[at] = group[at - begin].second;
    }
    std::vector<std::pair<uint64_t, uint32_t>>().swap(group);

    DomainTrie trie;
    trie.nodes_.assign(count, Node{});
    std::vector<uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (size_t i = 0; i < queue.size(); ++i) {
        const uint32_t builderNode = queue[i];
        const uint32_t begin = groupStart[builderNode];
        const uint32_t end = groupStart[builderNode + 1];
        trie.nodes_[i].firstChild = static_cast<uint32_t>(queue.size());
        trie.nodes_[i].meta = uint32_t{nodes.values[builderNode]} | ((end - begin) << 8);
        for (uint32_t link = begin; link < end; ++link) {
            const uint32_t child = grouped[link];
            trie.nodes_[queue.size()].hash = nodes.keys[child];
            queue.push_back(child);
        }
    }
    trie.indexWideNodes();
    return trie;
}

}  // namespace tovrin
