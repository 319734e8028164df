#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TovrinFilter/ProcessIdentityCache.h"

namespace tovrin {
namespace {

// The identity stored for a process: derived from its key, so a reader can tell a right answer.
AppIdentity identityOf(uint32_t pid) {
    return AppIdentity(AppIdentity::Signer::team("TEAM" + std::to_string(pid % 7)),
                       "com.example.app-with-a-long-identifier-" + std::to_string(pid));
}

// The identity queue stores, emptying the map again and again at a small limit, while flow threads
// read: every entry a reader finds is whole and is the one stored for its key.
TEST(ProcessIdentityCacheConcurrency, ReadersSeeWholeEntriesWhileTheOneWriterStoresAndEmpties) {
    constexpr uint32_t processes = 200;
    ProcessIdentityCache cache(64);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<uint64_t> found{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (uint32_t pid = 0; pid < processes; ++pid) {
                    const auto entry = cache.entry({pid, 1});
                    if (!entry) continue;
                    found.fetch_add(1, std::memory_order_relaxed);
                    const auto* identified = std::get_if<ProcessIdentityCache::Identified>(&*entry);
                    const bool right = pid % 5 == 0 ? std::holds_alternative<ProcessIdentityCache::Unknown>(*entry)
                                                    : identified && identified->identity == identityOf(pid);
                    if (!right) wrong.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    std::thread writer([&] {
        for (int round = 0; round < 10; ++round) {
            for (uint32_t pid = 0; pid < processes; ++pid) {
                cache.store(pid % 5 == 0 ? std::nullopt : std::optional(identityOf(pid)), {pid, 1});
                if (!cache.entry({pid, 1})) wrong.fetch_add(1);  // the writer sees its own store at once
            }
        }
    });
    writer.join();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0u);
    EXPECT_LE(cache.entries()->size(), 64u);
}

}  // namespace
}  // namespace tovrin
