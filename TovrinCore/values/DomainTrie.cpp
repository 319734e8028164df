#include "TovrinCore/values/DomainTrie.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

DomainTrie::DomainTrie() : hashes_{0}, links_(1) {}

template <class NextKey, class Visit>
void DomainTrie::walkKeys(NextKey&& nextKey, Visit&& visit) const {
    uint32_t node = 0;
    for (int depth = 1;; ++depth) {
        const uint32_t childCount = links_[node].meta >> 8;
        if (childCount == 0) return;
        uint64_t key;
        if (!nextKey(key)) return;
        // The children's hashes are sorted and distinct, so the one child that can match is the
        // last whose hash is not above the key. The search narrows without branches (the loads
        // of the next step are fetched ahead) and compares for equality once at the end.
        const uint64_t* base = hashes_.data() + links_[node].firstChild;
        uint32_t count = childCount;
        while (count > 1) {
            const uint32_t half = count / 2;
            __builtin_prefetch(base + half / 2);
            __builtin_prefetch(base + half + half / 2);
            base = base[half] <= key ? base + half : base;
            count -= half;
        }
        const bool found = *base == key;
        if (found) node = static_cast<uint32_t>(base - hashes_.data());
        if (!found) return;
        if (!visit(static_cast<uint8_t>(links_[node].meta & 0xff), depth)) return;
    }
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

const std::shared_ptr<const DomainTrie>& DomainTrie::empty() {
    static const std::shared_ptr<const DomainTrie> trie =
        std::make_shared<const DomainTrie>(Builder().build());
    return trie;
}

DomainTrie::Builder::Builder() : values_{0}, childCounts_{0} {}

bool DomainTrie::Builder::insert(std::string_view domain, uint8_t value, Conflict onConflict) {
    if (value == 0) return false;
    LabelKeys keys;
    LabelKeys::of(domain, keys);
    if (keys.failed || keys.truncated || keys.count == 0 || keys.count > maxLabels) return false;

    // Follow the existing path first, so that a refusal for size leaves nothing half-inserted.
    uint32_t node = 0;
    size_t depth = 0;
    while (depth < keys.count) {
        auto it = children_.find(std::make_pair(node, keys.keys[depth]));
        if (it == children_.end()) break;
        node = it->second;
        ++depth;
    }
    const size_t newNodes = keys.count - depth;
    if (newNodes > 0) {
        if (values_.size() + newNodes > maxNodes) return false;
        if (childCounts_[node] >= maxChildren) return false;
    }
    for (; depth < keys.count; ++depth) {
        const auto child = static_cast<uint32_t>(values_.size());
        values_.push_back(0);
        childCounts_.push_back(0);
        children_.emplace(std::make_pair(node, keys.keys[depth]), child);
        ++childCounts_[node];
        node = child;
    }

    uint8_t& stored = values_[node];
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

DomainTrie DomainTrie::Builder::build() const {
    const size_t count = values_.size();

    // Group the links by parent (a counting sort), then sort each group by key.
    std::vector<uint32_t> groupStart(count + 1, 0);
    for (const auto& [edge, child] : children_) ++groupStart[edge.first + 1];
    for (size_t i = 0; i < count; ++i) groupStart[i + 1] += groupStart[i];
    std::vector<std::pair<uint64_t, uint32_t>> links(children_.size());
    {
        std::vector<uint32_t> fill(groupStart.begin(), groupStart.end() - 1);
        for (const auto& [edge, child] : children_) links[fill[edge.first]++] = {edge.second, child};
    }
    for (size_t i = 0; i < count; ++i) {
        std::sort(links.begin() + groupStart[i], links.begin() + groupStart[i + 1]);
    }

    DomainTrie trie;
    trie.hashes_.assign(1, 0);
    trie.hashes_.reserve(count);
    trie.links_.assign(count, Links{});
    std::vector<uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (size_t i = 0; i < queue.size(); ++i) {
        const uint32_t builderNode = queue[i];
        const uint32_t begin = groupStart[builderNode];
        const uint32_t end = groupStart[builderNode + 1];
        trie.links_[i].firstChild = static_cast<uint32_t>(queue.size());
        trie.links_[i].meta = uint32_t{values_[builderNode]} | ((end - begin) << 8);
        for (uint32_t link = begin; link < end; ++link) {
            queue.push_back(links[link].second);
            trie.hashes_.push_back(links[link].first);
        }
    }
    return trie;
}

}  // namespace tovrin
