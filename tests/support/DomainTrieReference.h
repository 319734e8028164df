#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::test {

// The answers a domain trie owes, kept plain: the listed domains as a tree of sorted maps from
// label text to the level below, and each lookup a walk of the host's suffixes, one label at a
// time from the top (so a deep host costs its labels, never its length times its depth). The fast
// trie (hashed labels, sorted child runs, child index) is checked against it.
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
        Level* level = &root_;
        for (const std::string& label : w.labels) level = &level->below[label];
        level->value |= value;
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
        const Level* level = &root_;
        for (size_t depth = 1; depth <= w.labels.size(); ++depth) {
            const auto found = level->below.find(w.labels[depth - 1]);
            if (found == level->below.end()) break;
            level = &found->second;
            const uint8_t value = level->value;
            if (value == 0) continue;  // a level on the way to listed names, not listed itself
            result.matchedBits |= value;
            result.lookup = std::make_pair(value, static_cast<int>(depth));
            if (depth <= 31) {
                if (value & 1) result.levels.first |= uint32_t{1} << depth;
                if (value & 2) result.levels.second |= uint32_t{1} << depth;
            }
        }
        return result;
    }

  private:
    // The names one label longer than the suffix this level stands for, and the suffix's value
    // (0: not listed).
    struct Level {
        std::map<std::string, Level> below;
        uint8_t value = 0;
    };
    Level root_;
};

}  // namespace tovrin::test
