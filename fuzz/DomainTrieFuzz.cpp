// Domain tries built from names from outside (list lines, rule and policy domains) and walked with
// hosts from outside: both builders must make the same arrays, and every lookup must give what a
// plain scan of the listed names gives.
//
// The input is lines. "--" starts the next batch (list), up to eight, each with its own bit.
// "?host" is a host to look up. "*N suffix" adds N generated names below the suffix to the batch,
// so that short inputs reach nodes wide enough for the child index (16 children and more). Any
// other line is a name of the current batch. An input makes at most 128 generated names in all:
// enough for a wide node of sixteen buckets, while a few bytes of "*N" lines cannot make one input
// check thousands of names, which kept runs to a few hundred inputs a second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"
#include "tests/support/DomainTrieReference.h"

namespace {

using tovrin::DomainTrie;

constexpr size_t maxGenerated = 128;

void check(bool condition) {
    if (!condition) std::abort();
}

void checkAnswers(const DomainTrie& trie, const tovrin::test::DomainTrieModel& model, std::string_view host) {
    const auto expected = model.answers(host);
    check(trie.matchedBits(host) == expected.matchedBits);
    check(trie.levels(host) == expected.levels);
    const auto match = trie.lookup(host);
    check(match.has_value() == expected.lookup.has_value());
    if (match) check(match->value == expected.lookup->first && match->depth == expected.lookup->second);

    DomainTrie::LabelKeys keys;
    DomainTrie::LabelKeys::of(host, keys);
    trie.prefetch(keys);
    check(trie.matchedBits(keys) == expected.matchedBits);
    check(trie.levels(keys) == expected.levels);
    check(trie.lookup(keys) == match);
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
        const std::string_view line = text.substr(at, end - at);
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
                batches.back().push_back("f" + std::to_string(i) + "." + suffix);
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

    for (const auto& host : hosts) checkAnswers(trie, model, host);
    for (const auto& batch : batches) {
        for (const auto& name : batch) {
            checkAnswers(trie, model, name);
            checkAnswers(trie, model, "q." + name);
        }
    }
    return 0;
}
