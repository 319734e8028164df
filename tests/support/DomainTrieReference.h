#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::test {

// The answers a domain trie owes, kept plain: the listed domains as text in a sorted map, and
// each lookup a scan of the host's suffixes, one label at a time from the top. The fast trie
// (hashed labels, sorted child runs, child index) is checked against it.
class DomainTrieModel {
  public:
    // A text's labels from the top down, ASCII letters folded: one trailing dot is ignored, a
    // leading dot adds no label, and an empty label ends the walk (failed).
    struct Walk {
        std::vector<std::string> labels;
        bool failed = false;
    };
    static Walk walk(std::string_view text) {
        Walk result;
        if (!text.empty() && text.back() == '.') text.remove_suffix(1);
        size_t end = text.size();
        while (end > 0) {
            const size_t dot = text.rfind('.', end - 1);
            const size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
            if (begin == end) {
                result.failed = true;
                break;
            }
            std::string label(text.substr(begin, end - begin));
            for (char& c : label) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
            result.labels.push_back(std::move(label));
            if (begin == 0) break;
            end = begin - 1;
        }
        return result;
    }

    // Insert with bitwise union; false for what a trie refuses.
    bool insert(std::string_view domain, uint8_t value) {
        const Walk w = walk(domain);
        if (value == 0 || w.failed || w.labels.empty() || w.labels.size() > 127) return false;
        values_[joined(w.labels, w.labels.size())] |= value;
        return true;
    }

    // What the three lookups of a trie give for a host: the union of the values of its listed
    // suffixes; the deepest listed one as (value, labels); and the depths (1 to 31) of listed
    // suffixes whose value has bit 0, respectively bit 1.
    struct Answers {
        uint8_t matchedBits = 0;
        std::optional<std::pair<uint8_t, int>> lookup;
        std::pair<uint32_t, uint32_t> levels{0, 0};
    };
    Answers answers(std::string_view host) const {
        Answers result;
        const Walk w = walk(host);
        for (size_t depth = 1; depth <= w.labels.size(); ++depth) {
            const auto found = values_.find(joined(w.labels, depth));
            if (found == values_.end()) continue;
            const uint8_t value = found->second;
            result.matchedBits |= value;
            result.lookup = std::make_pair(value, static_cast<int>(depth));
            if (depth <= 31) {
                if (value & 1) result.levels.first |= uint32_t{1} << depth;
                if (value & 2) result.levels.second |= uint32_t{1} << depth;
            }
        }
        return result;
    }

    const std::map<std::string, uint8_t>& values() const { return values_; }

  private:
    // The suffix of `count` labels, written the usual way round.
    static std::string joined(const std::vector<std::string>& labels, size_t count) {
        std::string name;
        for (size_t i = count; i-- > 0;) {
            name += labels[i];
            if (i > 0) name += '.';
        }
        return name;
    }
    std::map<std::string, uint8_t> values_;
};

}  // namespace tovrin::test
