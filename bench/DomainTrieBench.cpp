#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"
#include "TovrinCore/values/HugePageAllocator.h"
#include "bench/CountedHeap.h"

namespace {

using tovrin::DomainTrie;
using tovrin::bench::CountedHeap;

const char* const kTops[] = {"com", "net",    "org", "de",     "io",   "co.uk", "ru", "info", "xyz", "fr",
                             "nl",  "com.au", "top", "online", "site", "jp",    "br", "it",   "pl",  "app"};

std::string randomLabel(std::mt19937_64& random) {
    std::uniform_int_distribution<int> length(4, 12);
    std::uniform_int_distribution<int> letter(0, 35);
    std::string label;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
        const int c = letter(random);
        label.push_back(static_cast<char>(c < 26 ? 'a' + c : '0' + (c - 26)));
    }
    return label;
}

// Blocklist-like domains: mostly registrable names, some with one or two labels in front.
std::string randomDomain(std::mt19937_64& random) {
    std::string domain = randomLabel(random) + "." + kTops[random() % std::size(kTops)];
    const auto shape = random() % 10;
    if (shape >= 7) domain = randomLabel(random) + "." + domain;
    if (shape >= 9) domain = randomLabel(random) + "." + domain;
    return domain;
}

std::vector<std::string> generateDomains(size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::string> domains;
    domains.reserve(count);
    for (size_t i = 0; i < count; ++i) domains.push_back(randomDomain(random));
    return domains;
}

DomainTrie buildTrie(const std::vector<std::string>& domains) {
    DomainTrie::Builder builder;
    for (size_t i = 0; i < domains.size(); ++i) {
        builder.insert(domains[i], static_cast<uint8_t>(1u << (i % 8)),
                       DomainTrie::Builder::Conflict::bitwiseUnion);
    }
    return builder.build();
}

// Hosts as flows name them: half lie below a listed domain, half are not listed at all.
std::vector<std::string> generateHosts(const std::vector<std::string>& domains, size_t count) {
    std::mt19937_64 random(7);
    std::vector<std::string> hosts;
    hosts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            hosts.push_back("www." + domains[random() % domains.size()]);
        } else {
            hosts.push_back("www." + randomDomain(random));
        }
    }
    return hosts;
}

// Domain i in batch i % 8, to be added with that batch's bit.
std::vector<std::vector<std::string>> batchesOf(const std::vector<std::string>& domains) {
    std::vector<std::vector<std::string>> batches(8);
    for (size_t i = 0; i < domains.size(); ++i) batches[i % 8].push_back(domains[i]);
    return batches;
}

// The trie buildTrie makes, from the batch builder.
DomainTrie buildTrieInBatches(const std::vector<std::vector<std::string>>& batches) {
    DomainTrie::BatchBuilder builder;
    for (size_t batch = 0; batch < batches.size(); ++batch) {
        builder.add(batches[batch], static_cast<uint8_t>(1u << batch));
    }
    return std::move(builder).build();
}

// Building from names one by one, or in batches (arg 1); the batches are made before timing.
void BM_Build(benchmark::State& state) {
    const auto domains = generateDomains(static_cast<size_t>(state.range(0)), 1);
    const bool inBatches = state.range(1) != 0;
    const auto batches = inBatches ? batchesOf(domains) : std::vector<std::vector<std::string>>{};
    size_t nodes = 0, footprint = 0;
    int64_t peak = 0;
    for (auto _ : state) {
        const int64_t before = CountedHeap::live();
        CountedHeap::resetPeak();
        const DomainTrie trie = inBatches ? buildTrieInBatches(batches) : buildTrie(domains);
        peak = CountedHeap::peak() - before;
        nodes = trie.nodeCount();
        footprint = trie.memoryFootprint();
    }
    state.SetLabel(inBatches ? "in batches" : "one by one");
    state.counters["nodeCount"] = static_cast<double>(nodes);
    state.counters["memoryFootprint"] = static_cast<double>(footprint);
    state.counters["peakHeapBytes"] = static_cast<double>(peak);
    state.counters["domains"] = static_cast<double>(domains.size());
}
BENCHMARK(BM_Build)
    ->ArgsProduct({{10'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A ring of 4,096 hosts in one buffer, looked up over and over: after the first round the paths
// they take through the trie sit in the caches, so this measures the walk itself (hashing, search
// steps), not the memory it reaches. The varied streams below measure the memory.
struct Fixture {
    DomainTrie trie;
    std::string pool;
    std::vector<std::string_view> hosts;
};

const Fixture& fixture(size_t size) {
    static Fixture small, large;
    Fixture& f = size <= 10'000 ? small : large;
    if (f.hosts.empty()) {
        const auto domains = generateDomains(size, 2);
        f.trie = buildTrie(domains);
        const auto hosts = generateHosts(domains, 1 << 12);
        std::vector<size_t> offsets;
        for (const auto& host : hosts) {
            offsets.push_back(f.pool.size());
            f.pool += host;
        }
        for (size_t i = 0; i < hosts.size(); ++i)
            f.hosts.emplace_back(f.pool.data() + offsets[i], hosts[i].size());
    }
    return f;
}

void BM_MatchedBits(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.trie.matchedBits(f.hosts[i++ & (f.hosts.size() - 1)]));
    }
    state.counters["nodeCount"] = static_cast<double>(f.trie.nodeCount());
}
BENCHMARK(BM_MatchedBits)->Arg(10'000)->Arg(1'000'000);

void BM_Lookup(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.trie.lookup(f.hosts[i++ & (f.hosts.size() - 1)]));
    }
}
BENCHMARK(BM_Lookup)->Arg(10'000)->Arg(1'000'000);

// Hashing the labels alone, the part of every lookup that does not depend on the trie.
void BM_LabelKeys(benchmark::State& state) {
    const Fixture& f = fixture(10'000);
    size_t i = 0;
    DomainTrie::LabelKeys keys;
    for (auto _ : state) {
        DomainTrie::LabelKeys::of(f.hosts[i++ & (f.hosts.size() - 1)], keys);
        benchmark::DoNotOptimize(keys.count);
    }
}
BENCHMARK(BM_LabelKeys);

// The same for one host of three labels, hashed over and over.
void BM_LabelKeysOneHost(benchmark::State& state) {
    const std::string host = "www.abcdefgh.com";
    DomainTrie::LabelKeys keys;
    for (auto _ : state) {
        DomainTrie::LabelKeys::of(host, keys);
        benchmark::DoNotOptimize(keys.count);
    }
}
BENCHMARK(BM_LabelKeysOneHost);

// The list lookup on a varied stream, as the filter meets it: eight lists of 125,000 names each
// compiled into one trie (about a million names, far more than the caches hold of its nodes), and
// a million distinct listed hosts (the names themselves and subdomains of them) and a million
// distinct unlisted ones, each looked up once per pass in a shuffled order. The hosts sit one
// after the other in one buffer and are read in that order, as names just read from packets
// would be warm, so that the misses measured are those of the lookup.
//
// Beside it, the nearest plain alternative: a flat hash set of one 64-bit hash per listed name,
// probed once for every suffix of the host (com, example.com, www.example.com), with the same
// label keys. It answers only whether some suffix is listed, not which lists hold it. The trie
// keeps its large arrays on huge pages; the set is measured both with ordinary memory and on
// huge pages, so that the comparison like for like is there too.
struct Stream {
    std::string pool;
    std::vector<std::string_view> hosts;

    explicit Stream(std::vector<std::string> names, uint64_t seed) {
        std::shuffle(names.begin(), names.end(), std::mt19937_64(seed));
        size_t bytes = 0;
        for (const auto& name : names) bytes += name.size();
        pool.reserve(bytes);
        for (const auto& name : names) pool += name;
        hosts.reserve(names.size());
        size_t at = 0;
        for (const auto& name : names) {
            hosts.emplace_back(pool.data() + at, name.size());
            at += name.size();
        }
    }
};

// The key of a whole name: its label keys, top first, folded one into the next.
uint64_t pathKey(uint64_t parent, uint64_t label) {
    uint64_t x = (parent ^ label) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

struct ListWorld {
    tovrin::CompiledBlocklists lists;
    absl::flat_hash_set<uint64_t> listedKeys;
    absl::flat_hash_set<uint64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                        tovrin::HugePageAllocator<uint64_t>>
        listedKeysOnHugePages;
    Stream listed;
    Stream unlisted;

    static constexpr size_t listCount = 8;
    static constexpr size_t namesPerList = 125'000;

    static std::vector<tovrin::Blocklist> makeLists() {
        std::vector<tovrin::Blocklist> made;
        for (size_t list = 0; list < listCount; ++list) {
            made.push_back({"list-" + std::to_string(list), generateDomains(namesPerList, 100 + list)});
        }
        return made;
    }
    // Every listed name once, every second one as a subdomain (one or two labels in front).
    static std::vector<std::string> listedHosts(const std::vector<tovrin::Blocklist>& lists) {
        std::vector<std::string> hosts;
        size_t i = 0;
        for (const auto& list : lists) {
            for (const auto& name : list.domains) {
                switch (i++ % 4) {
                    case 0:
                    case 2:
                        hosts.push_back(name);
                        break;
                    case 1:
                        hosts.push_back("cdn." + name);
                        break;
                    default: {
                        // Built by appending: GCC 12 warns wrongly on a literal joined to a temporary.
                        std::string host = "a";
                        host += std::to_string(i % 100);
                        host += ".img.";
                        host += name;
                        hosts.push_back(std::move(host));
                        break;
                    }
                }
            }
        }
        return hosts;
    }
    // Fresh names of the same shapes, half of them behind "www.".
    static std::vector<std::string> unlistedHosts(size_t count) {
        std::vector<std::string> hosts = generateDomains(count, 999);
        for (size_t i = 0; i < hosts.size(); i += 2) hosts[i] = "www." + hosts[i];
        return hosts;
    }

    ListWorld(std::vector<tovrin::Blocklist> made = makeLists())
        : listed(listedHosts(made), 1), unlisted(unlistedHosts(listCount * namesPerList), 2) {
        DomainTrie::LabelKeys keys;
        for (const auto& list : made) {
            for (const auto& name : list.domains) {
                DomainTrie::LabelKeys::of(name, keys);
                uint64_t key = 0;
                for (size_t i = 0; i < keys.count; ++i) key = pathKey(key, keys.keys[i]);
                listedKeys.insert(key);
                listedKeysOnHugePages.insert(key);
            }
        }
        lists = tovrin::CompiledBlocklists(std::move(made));
    }
};

const ListWorld& listWorld() {
    static const ListWorld world;
    return world;
}

const Stream& streamOf(const ListWorld& world, const benchmark::State& state) {
    return state.range(0) == 0 ? world.listed : world.unlisted;
}

void BM_ListBitsStream(benchmark::State& state) {
    const ListWorld& world = listWorld();
    const Stream& stream = streamOf(world, state);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.lists.bits(stream.hosts[next]));
        if (++next == stream.hosts.size()) next = 0;
    }
    state.SetLabel(state.range(0) == 0 ? "listed" : "unlisted");
    state.counters["memory_MB"] = static_cast<double>(world.lists.memoryFootprint()) / 1e6;
    state.counters["names"] = static_cast<double>(ListWorld::listCount * ListWorld::namesPerList);
}
BENCHMARK(BM_ListBitsStream)->Arg(0)->Arg(1);

template <class Set>
void hashSetBaseline(benchmark::State& state, const Set& keySet) {
    const ListWorld& world = listWorld();
    const Stream& stream = streamOf(world, state);
    size_t next = 0;
    DomainTrie::LabelKeys keys;
    for (auto _ : state) {
        DomainTrie::LabelKeys::of(stream.hosts[next], keys);
        bool listed = false;
        uint64_t key = 0;
        for (size_t i = 0; i < keys.count; ++i) {
            key = pathKey(key, keys.keys[i]);
            listed |= keySet.contains(key);
        }
        benchmark::DoNotOptimize(listed);
        if (++next == stream.hosts.size()) next = 0;
    }
    state.SetLabel(state.range(0) == 0 ? "listed" : "unlisted");
    // A flat set holds one control byte beside each 8-byte slot.
    state.counters["memory_MB"] = static_cast<double>(keySet.capacity() * 9) / 1e6;
}

void BM_HashSetBaselineStream(benchmark::State& state) {
    hashSetBaseline(state, listWorld().listedKeys);
}
BENCHMARK(BM_HashSetBaselineStream)->Arg(0)->Arg(1);

void BM_HashSetBaselineOnHugePagesStream(benchmark::State& state) {
    hashSetBaseline(state, listWorld().listedKeysOnHugePages);
}
BENCHMARK(BM_HashSetBaselineOnHugePagesStream)->Arg(0)->Arg(1);

}  // namespace
