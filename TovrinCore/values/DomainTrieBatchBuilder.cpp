#include "TovrinCore/values/DomainTrieBatchBuilder.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tovrin {

bool DomainTrie::BatchBuilder::precedes(const Batch& first, const Path& a, const Batch& second, const Path& b) {
    if (a.top != b.top) return a.top < b.top;
    const size_t shorter = std::min(a.count, b.count);
    for (size_t label = 1; label < shorter; ++label) {
        const uint64_t left = first.key(a, label);
        const uint64_t right = second.key(b, label);
        if (left != right) return left < right;
    }
    return a.count < b.count;
}

bool DomainTrie::BatchBuilder::samePath(const Batch& first, const Path& a, const Batch& second, const Path& b) {
    if (a.count != b.count) return false;
    for (size_t label = 0; label < a.count; ++label) {
        if (first.key(a, label) != second.key(b, label)) return false;
    }
    return true;
}

size_t DomainTrie::BatchBuilder::add(const std::vector<std::string>& domains, uint8_t value) {
    if (value == 0) return 0;
    Batch batch;
    batch.paths.reserve(domains.size());
    LabelKeys keys;
    for (const auto& domain : domains) {
        LabelKeys::of(domain, keys);
        if (keys.failed || keys.truncated || keys.count == 0 || keys.count > maxLabels) continue;
        if (keys.count > 2 &&
            batch.deeperKeys.size() + keys.count > std::numeric_limits<uint32_t>::max()) {
            continue;
        }
        Path path;
        path.top = keys.keys[0];
        path.second = keys.count > 1 ? keys.keys[1] : 0;
        path.count = static_cast<uint8_t>(keys.count);
        path.value = value;
        if (keys.count > 2) {
            path.deeper = static_cast<uint32_t>(batch.deeperKeys.size());
            batch.deeperKeys.insert(batch.deeperKeys.end(), keys.keys.begin() + 2, keys.keys.begin() + keys.count);
        }
        batch.paths.push_back(path);
    }
    const size_t taken = batch.paths.size();

    // Sorted now, while the batch is small enough to sort in the caches; a domain given twice is
    // kept once (both copies carry the same value).
    // First by the first two labels alone, a path of one label counting its second key as 0: that
    // is the order of the paths except among those that share both, which are few (the
    // subdomains listed below one name), and which are then put in order among themselves.
    const auto firstTwo = [](const Path& a, const Path& b) {
        return a.top != b.top ? a.top < b.top : a.second < b.second;
    };
    std::sort(batch.paths.begin(), batch.paths.end(), firstTwo);
    for (auto run = batch.paths.begin(); run != batch.paths.end();) {
        const auto end = std::find_if(run + 1, batch.paths.end(), [&](const Path& p) { return firstTwo(*run, p); });
        if (end - run > 1) {
            std::sort(run, end, [&batch](const Path& a, const Path& b) { return precedes(batch, a, batch, b); });
        }
        run = end;
    }
    batch.paths.erase(std::unique(batch.paths.begin(), batch.paths.end(),
                                  [&batch](const Path& a, const Path& b) { return samePath(batch, a, batch, b); }),
                      batch.paths.end());
    // The deeper keys laid out again in the order of their paths, so that merging reads them
    // front to back instead of all over the batch.
    size_t deeperCount = 0;
    for (const Path& path : batch.paths) deeperCount += path.count > 2 ? path.count - 2 : 0;
    std::vector<uint64_t> ordered;
    ordered.reserve(deeperCount);
    for (Path& path : batch.paths) {
        if (path.count <= 2) continue;
        const auto from = batch.deeperKeys.begin() + path.deeper;
        path.deeper = static_cast<uint32_t>(ordered.size());
        ordered.insert(ordered.end(), from, from + (path.count - 2));
    }
    batch.deeperKeys = std::move(ordered);
    batches_.push_back(std::move(batch));
    return taken;
}

template <class Visit>
void DomainTrie::BatchBuilder::forEachInOrder(Visit&& visit) const {
    struct Cursor {
        const Batch* batch;
        const Path* at;
        const Path* end;
    };
    std::vector<Cursor> heads;
    for (const Batch& batch : batches_) {
        if (!batch.paths.empty()) {
            heads.push_back(Cursor{&batch, batch.paths.data(), batch.paths.data() + batch.paths.size()});
        }
    }
    // A heap with the cursor of the first path on top. Most paths are told apart by their first
    // two labels, compared here before the general order is asked.
    const auto later = [](const Cursor& a, const Cursor& b) {
        const Path& x = *a.at;
        const Path& y = *b.at;
        if (x.top != y.top) return y.top < x.top;
        if (x.count > 1 && y.count > 1 && x.second != y.second) return y.second < x.second;
        return precedes(*b.batch, y, *a.batch, x);
    };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        Cursor& head = heads.back();
        visit(static_cast<size_t>(head.batch - batches_.data()), *head.at);
        if (++head.at != head.end) {
            std::push_heap(heads.begin(), heads.end(), later);
        } else {
            heads.pop_back();
        }
    }
}

// Walks the merged paths once, keeping the current path's nodes on a stack. A path shares its
// first labels with the path before it; each label past those makes a new node, numbered next in
// its level. In merged order the nodes of one level come in breadth-first order (by parent, then
// by key), so a node's number is where its level starts plus its place within the level: the
// first walk counts the levels, the second writes each node in place.
class DomainTrie::BatchBuilder::Layout {
  public:
    // Counting only.
    Layout() = default;
    // Writing into `nodes`, whose levels start at levelStart[depth].
    Layout(Node* nodes, const std::array<uint32_t, maxLabels + 1>& levelStart)
        : nodes_(nodes), levelStart_(&levelStart) {}

    void take(const Batch& batch, const Path& path) {
        const size_t count = path.count;
        const size_t shared = std::min(count, depth_);
        size_t common = 0;
        while (common < shared && batch.key(path, common) == stack_[common + 1].key) ++common;
        // In merged order a path is never a proper beginning of the one before it, so a path
        // with no new label is the one before it again.
        if (common < count) {
            if (stack_[common].children >= Builder::maxChildren || total_ + (count - common) > Builder::maxNodes) {
                return;
            }
            for (size_t depth = common + 1; depth <= count; ++depth) {
                Step& parent = stack_[depth - 1];
                const uint32_t ordinal = levelCounts_[depth]++;
                const uint64_t key = batch.key(path, depth - 1);
                Step& step = stack_[depth];
                step = Step{key, ordinal, 0};
                ++parent.children;
                if (nodes_) {
                    step.node = (*levelStart_)[depth] + ordinal;
                    nodes_[step.node].hash = key;
                    nodes_[parent.node].meta += uint32_t{1} << 8;
                }
            }
            total_ += count - common;
            depth_ = count;
        }
        if (nodes_) nodes_[stack_[count].node].meta |= path.value;
    }

    const std::array<uint32_t, maxLabels + 1>& levelCounts() const { return levelCounts_; }
    uint64_t total() const { return total_; }

  private:
    struct Step {
        uint64_t key = 0;
        uint32_t node = 0;      // the node's number (its place in its level while counting)
        uint32_t children = 0;  // its children so far
    };

    Node* nodes_ = nullptr;
    const std::array<uint32_t, maxLabels + 1>* levelStart_ = nullptr;
    std::array<Step, maxLabels + 1> stack_{};  // [0] is the root, [d] the path's node at depth d
    size_t depth_ = 0;
    std::array<uint32_t, maxLabels + 1> levelCounts_{};
    uint64_t total_ = 1;
};

DomainTrie DomainTrie::BatchBuilder::build() && {
    // The merged order is noted while counting (the batch of each path, a byte each), so that
    // writing replays it instead of merging again; with more batches than a byte tells apart,
    // writing merges again.
    const bool noteOrder = batches_.size() <= 256;
    std::vector<uint8_t> order;
    if (noteOrder) {
        size_t paths = 0;
        for (const Batch& batch : batches_) paths += batch.paths.size();
        order.reserve(paths);
    }
    Layout counting;
    forEachInOrder([&](size_t batch, const Path& path) {
        counting.take(batches_[batch], path);
        if (noteOrder) order.push_back(static_cast<uint8_t>(batch));
    });

    std::array<uint32_t, maxLabels + 1> levelStart{};
    uint32_t next = 1;
    for (size_t depth = 1; depth <= maxLabels; ++depth) {
        levelStart[depth] = next;
        next += counting.levelCounts()[depth];
    }

    DomainTrie trie;
    trie.nodes_.assign(counting.total(), Node{});
    Layout writing(trie.nodes_.data(), levelStart);
    if (noteOrder) {
        std::vector<size_t> nextPath(batches_.size(), 0);
        for (const uint8_t batch : order) writing.take(batches_[batch], batches_[batch].paths[nextPath[batch]++]);
    } else {
        forEachInOrder([&](size_t batch, const Path& path) { writing.take(batches_[batch], path); });
    }
    std::vector<Batch>().swap(batches_);

    // Children follow one another in node order, so each node's first child is the count of
    // children of the nodes before it, past the root; a leaf's too, as breadth-first numbering
    // gives it.
    uint32_t firstChild = 1;
    for (Node& node : trie.nodes_) {
        node.firstChild = firstChild;
        firstChild += node.childCount();
    }
    trie.indexWideNodes();
    return trie;
}

}  // namespace tovrin
