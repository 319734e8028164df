// Domain tries built from names from outside (list lines, rule and policy domains) and walked with
// hosts from outside: both builders must make the same arrays, and every lookup must give what a
// plain scan of the listed names gives.
//
// The input is lines. "--" starts the next batch (list), up to eight, each with its own bit.
// "?host" is a host to look up. "*N suffix" adds N generated names below the suffix to the batch,
// so that short inputs reach nodes wide enough for the child index (16 children and more). Any
// other line is a name of the current batch. An input makes at most 128 generated names in all:
// enough for a wide node of sixteen buckets, while a few bytes of "*N" lines cannot make one input
// check thousands of names, which kept runs to a few hundred inputs a second. Lines are cut after
// 254 bytes, one past the longest host name, since the walks grow with a name's labels and no
// longer name reaches a trie.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"
#include "tests/support/DomainTrieReference.h"

namespace {

using tovrin::DomainTrie;

constexpr size_t maxGenerated = 128;
constexpr size_t maxNameLength = 253;

void check(bool condition) {
    if (!condition) std::abort();
}

// Each host is walked once, by its text or by its label keys (the two ways callers walk), so
// that both are checked across an input without every host paying for both.
void checkAnswers(const DomainTrie& trie, const tovrin::test::DomainTrieModel& model, std::string_view host,
                  bool byKeys) {
    const auto expected = model.answers(host);
    std::optional<DomainTrie::Match> match;
    if (byKeys) {
        DomainTrie::LabelKeys keys;
        DomainTrie::LabelKeys::of(host, keys);
        trie.prefetch(keys);
        check(trie.matchedBits(keys) == expected.matchedBits);
        check(trie.levels(keys) == expected.levels);
        match = trie.lookup(keys);
    } else {
        check(trie.matchedBits(host) == expected.matchedBits);
        check(trie.levels(host) == expected.levels);
        match = trie.lookup(host);
    }
    check(match.has_value() == expected.lookup.has_value());
    if (match) check(match->value == expected.lookup->first && match->depth == expected.lookup->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::vector<std::string>> batches(1);
    std::vector<std::string> hosts;
    size_t generated = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        // No name the filter inserts or looks up is longer than a host name may be.
        const std::string_view line = text.substr(at, std::min(end - at, maxNameLength + 1));
        at = end + 1;
        if (line == "--") {
            if (batches.size() == 8) break;
            batches.emplace_back();
        } else if (line.starts_with('?')) {
            hosts.emplace_back(line.substr(1));
        } else if (line.starts_with('*')) {
            size_t count = 0, digits = 1;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && count <= maxGenerated) {
                count = count * 10 + static_cast<size_t>(line[digits++] - '0');
            }
            const std::string suffix(line.substr(std::min(digits + 1, line.size())));
            for (size_t i = 0; i < count && generated < maxGenerated; ++i, ++generated) {
                batches.back().push_back(std::string(1, 'f').append(std::to_string(i)).append(1, '.').append(suffix));
            }
        } else {
            batches.back().emplace_back(line);
        }
    }

    tovrin::test::DomainTrieModel model;
    DomainTrie::Builder oneByOne;
    DomainTrie::BatchBuilder inBatches;
    for (size_t i = 0; i < batches.size(); ++i) {
        const auto bit = static_cast<uint8_t>(1u << i);
        size_t taken = 0;
        for (const auto& name : batches[i]) {
            const bool inserted = oneByOne.insert(name, bit, DomainTrie::Builder::Conflict::bitwiseUnion);
            check(inserted == model.insert(name, bit));
            taken += inserted ? 1 : 0;
        }
        check(inBatches.add(batches[i], bit) == taken);
    }
    const DomainTrie trie = oneByOne.build();
    check(std::move(inBatches).build() == trie);

    bool byKeys = false;
    for (const auto& host : hosts) checkAnswers(trie, model, host, byKeys = !byKeys);
    for (const auto& batch : batches) {
        for (const auto& name : batch) {
            checkAnswers(trie, model, name, byKeys = !byKeys);
            checkAnswers(trie, model, "q." + name, byKeys = !byKeys);
        }
    }
    return 0;
}
