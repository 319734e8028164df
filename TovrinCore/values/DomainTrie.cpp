#include "TovrinCore/values/DomainTrie.h"

#include <algorithm>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

void DomainTrie::LabelKeys::of(std::string_view host, LabelKeys& out) {
    out.count = 0;
    out.failed = false;
    out.truncated = false;
    size_t position = host.size();
    if (position > 0 && host[position - 1] == '.') --position;
    while (position > 0) {
        SipHasher hasher;
        size_t read = 0;
        while (position > 0 && host[position - 1] != '.') {
            char c = host[--position];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            hasher.add(static_cast<uint8_t>(c));
            ++read;
        }
        if (read == 0) {
            out.failed = true;
            return;
        }
        if (out.count == out.keys.size()) {
            out.truncated = true;
            return;
        }
        out.keys[out.count++] = hasher.finish();
        // Step onto the dot, so the next label is read from just before it. A leading dot adds
        // no label: the position then reaches the start.
        if (position > 0) --position;
    }
}

DomainTrie::DomainTrie() : hashes_{0}, firstChild_{0}, meta_{0} {}

template <class Visit>
void DomainTrie::walk(const LabelKeys& keys, Visit&& visit) const {
    uint32_t node = 0;
    for (size_t depth = 1; depth <= keys.count; ++depth) {
        const uint32_t childCount = meta_[node] >> 8;
        if (childCount == 0) return;
        const uint64_t key = keys.keys[depth - 1];
        uint32_t low = firstChild_[node];
        uint32_t high = low + childCount;
        bool found = false;
        while (low < high) {
            const uint32_t mid = low + (high - low) / 2;
            const uint64_t atMid = hashes_[mid];
            if (atMid == key) {
                node = mid;
                found = true;
                break;
            }
            if (atMid > key)
                high = mid;
            else
                low = mid + 1;
        }
        if (!found) return;
        if (!visit(static_cast<uint8_t>(meta_[node] & 0xff), static_cast<int>(depth))) return;
    }
}

uint8_t DomainTrie::matchedBits(const LabelKeys& keys) const {
    uint8_t bits = 0;
    walk(keys, [&](uint8_t value, int) {
        bits |= value;
        return true;
    });
    return bits;
}

std::optional<DomainTrie::Match> DomainTrie::lookup(const LabelKeys& keys) const {
    std::optional<Match> match;
    walk(keys, [&](uint8_t value, int depth) {
        if (value != 0) match = Match{value, depth};
        return true;
    });
    return match;
}

std::pair<uint32_t, uint32_t> DomainTrie::levels(const LabelKeys& keys) const {
    uint32_t first = 0, second = 0;
    walk(keys, [&](uint8_t value, int depth) {
        if (value & 1) first |= uint32_t{1} << depth;
        if (value & 2) second |= uint32_t{1} << depth;
        return depth < 31;
    });
    return {first, second};
}

uint8_t DomainTrie::matchedBits(std::string_view host) const {
    if (isEmpty()) return 0;
    LabelKeys keys;
    LabelKeys::of(host, keys);
    return matchedBits(keys);
}

std::optional<DomainTrie::Match> DomainTrie::lookup(std::string_view host) const {
    if (isEmpty()) return std::nullopt;
    LabelKeys keys;
    LabelKeys::of(host, keys);
    return lookup(keys);
}

std::pair<uint32_t, uint32_t> DomainTrie::levels(std::string_view host) const {
    if (isEmpty()) return {0, 0};
    LabelKeys keys;
    LabelKeys::of(host, keys);
    return levels(keys);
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
    trie.firstChild_.assign(count, 0);
    trie.meta_.assign(count, 0);
    std::vector<uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (size_t i = 0; i < queue.size(); ++i) {
        const uint32_t builderNode = queue[i];
        const uint32_t begin = groupStart[builderNode];
        const uint32_t end = groupStart[builderNode + 1];
        trie.firstChild_[i] = static_cast<uint32_t>(queue.size());
        trie.meta_[i] = uint32_t{values_[builderNode]} | ((end - begin) << 8);
        for (uint32_t link = begin; link < end; ++link) {
            queue.push_back(links[link].second);
            trie.hashes_.push_back(links[link].first);
        }
    }
    return trie;
}

}  // namespace tovrin
