#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TovrinCore/flow/DNSCache.h"

namespace tovrin {
namespace {

// Readers on many threads look addresses up while writers record; every answer a reader sees must
// be one that was recorded for that address, and a recorded address is visible once record returns.
TEST(DNSCacheConcurrency, ReadersSeeWholeTablesWhileWritersRecord) {
    // Room for every address, so that nothing recorded is evicted before it is checked.
    DNSCache cache(1024, {300, 86400});
    constexpr uint32_t addresses = 100;
    auto nameOf = [](uint32_t i) { return "host" + std::to_string(i) + ".example"; };
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<uint64_t> hits{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (uint32_t i = 0; i < addresses; ++i) {
                    if (auto name = cache.domain(IPAddress::v4(0x0A000000u + i), 10)) {
                        hits.fetch_add(1, std::memory_order_relaxed);
                        if (*name != nameOf(i)) mismatches.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 5; ++round) {
                for (uint32_t i = w; i < addresses; i += 2) {
                    const auto address = IPAddress::v4(0x0A000000u + i);
                    cache.record(DNSResponse{nameOf(i), {{address, 600}}}, 10);
                    if (cache.domain(address, 10) != nameOf(i)) mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(hits.load(), 0u);
    EXPECT_EQ(cache.entries().size(), addresses);
}

}  // namespace
}  // namespace tovrin
