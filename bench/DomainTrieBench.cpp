#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include "TovrinCore/values/DomainTrie.h"

// Heap accounting for this program: every allocation through operator new is counted, so that a
// benchmark can report the peak of live heap bytes while it runs.
namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* counted(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const size_t now =
        liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    size_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p) return;
    liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(size_t size) {
    return counted(size);
}
void* operator new[](size_t size) {
    return counted(size);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    uncounted(p);
}

namespace {

using tovrin::DomainTrie;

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

void BM_Build(benchmark::State& state) {
    const auto domains = generateDomains(static_cast<size_t>(state.range(0)), 1);
    size_t nodes = 0, footprint = 0, peak = 0;
    for (auto _ : state) {
        const size_t before = liveBytes.load();
        peakBytes.store(before);
        const DomainTrie trie = buildTrie(domains);
        peak = peakBytes.load() - before;
        nodes = trie.nodeCount();
        footprint = trie.memoryFootprint();
    }
    state.counters["nodeCount"] = static_cast<double>(nodes);
    state.counters["memoryFootprint"] = static_cast<double>(footprint);
    state.counters["peakHeapBytes"] = static_cast<double>(peak);
    state.counters["domains"] = static_cast<double>(domains.size());
}
BENCHMARK(BM_Build)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The hosts sit in one buffer, as names just read from packets would sit warm in cache, while
// the trie is far larger than the caches.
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

}  // namespace
