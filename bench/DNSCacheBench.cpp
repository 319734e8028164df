// The address-to-name cache at the filter's size: lookups on the flow path, and recording an answer
// into a full table (which copies the table for readers and, past capacity, evicts).
#include <benchmark/benchmark.h>

#include <string>

#include "TovrinCore/flow/DNSCache.h"

namespace {

using tovrin::DNSCache;
using tovrin::DNSResponse;
using tovrin::IPAddress;

constexpr int64_t capacity = 8192;

IPAddress addressOf(uint32_t i) {
    return IPAddress::v4(0x0A000000u + i);
}

// Fills the cache in answers of 64 addresses (the most one DNS answer yields), with spread expiries.
void fill(DNSCache& cache, uint32_t count, uint64_t now) {
    for (uint32_t first = 0; first < count; first += 64) {
        DNSResponse response{"host" + std::to_string(first) + ".example.com", {}};
        for (uint32_t i = first; i < first + 64 && i < count; ++i)
            response.addresses.push_back({addressOf(i), 300 + i});
        cache.record(response, now);
    }
}

void domainFor(benchmark::State& state) {
    DNSCache cache(capacity, {300, 86400});
    fill(cache, capacity, 0);
    uint32_t i = 0;
    for (auto _ : state) {
        auto name = cache.domain(addressOf(i), 10);
        benchmark::DoNotOptimize(name);
        i = (i + 7919) % capacity;
    }
}
BENCHMARK(domainFor);

// The same address again and again: the table's slot stays in cache, leaving the fixed costs (the
// snapshot load, the keyed hash, the copy of the name).
void domainForRecentAddress(benchmark::State& state) {
    DNSCache cache(capacity, {300, 86400});
    fill(cache, capacity, 0);
    for (auto _ : state) {
        auto name = cache.domain(addressOf(4242), 10);
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(domainForRecentAddress);

void domainForMissing(benchmark::State& state) {
    DNSCache cache(capacity, {300, 86400});
    fill(cache, capacity, 0);
    uint32_t i = 0;
    for (auto _ : state) {
        auto name = cache.domain(IPAddress::v4(0xC0000000u + i++), 10);
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(domainForMissing);

void recordIntoFullTable(benchmark::State& state) {
    DNSCache cache(capacity, {300, 86400});
    fill(cache, capacity, 0);  // exactly at capacity
    uint32_t i = 0;
    for (auto _ : state) {
        // Replaces an existing address: the table stays at 8,192 entries and is copied for readers.
        cache.record(DNSResponse{"again.example.com", {{addressOf(i % capacity), 600}}}, 0);
        ++i;
    }
}
BENCHMARK(recordIntoFullTable)->Unit(benchmark::kMicrosecond);

void recordPastCapacity(benchmark::State& state) {
    DNSCache cache(capacity, {300, 86400});
    fill(cache, capacity, 0);
    uint32_t next = capacity;
    for (auto _ : state) {
        // A new address each time: every few calls pass the capacity and evict down to 90 %.
        cache.record(DNSResponse{"new.example.com", {{addressOf(next++), 86400}}}, 0);
    }
}
BENCHMARK(recordPastCapacity)->Unit(benchmark::kMicrosecond);

}  // namespace
