#include <gtest/gtest.h>

#include "TovrinFilter/ProcessIdentityCache.h"

namespace tovrin {
namespace {

using Identified = ProcessIdentityCache::Identified;
using Unknown = ProcessIdentityCache::Unknown;

const AppIdentity editor(AppIdentity::Signer::team("EDITORTEAM"), "com.example.editor");

TEST(ProcessIdentityCacheTests, StoresIdentifiedAndUnknownProcesses) {
    ProcessIdentityCache cache;
    EXPECT_EQ(cache.entry({42, 1}), std::nullopt);

    cache.store(editor, {42, 1});
    cache.store(std::nullopt, {43, 1});
    EXPECT_EQ(cache.entry({42, 1}), ProcessIdentityCache::Entry(Identified{editor}));
    EXPECT_EQ(cache.entry({43, 1}), ProcessIdentityCache::Entry(Unknown{}));
    // The same process id with another version is another process.
    EXPECT_EQ(cache.entry({42, 2}), std::nullopt);

    // A later store for a key replaces its entry.
    cache.store(std::nullopt, {42, 1});
    EXPECT_EQ(cache.entry({42, 1}), ProcessIdentityCache::Entry(Unknown{}));
    EXPECT_EQ(cache.entries()->size(), 2u);
}

// Filled store by store, as the filter fills it; a smaller limit keeps the sanitizer build quick
// (every store copies the map), and the filter's own limit is the default.
TEST(ProcessIdentityCacheTests, AFullMapIsEmptiedBeforeTheNextStore) {
    EXPECT_EQ(ProcessIdentityCache().capacity(), 4096u);
    constexpr size_t limit = 64;
    ProcessIdentityCache cache(limit);
    for (uint32_t pid = 0; pid < limit - 1; ++pid) cache.store(editor, {pid, 7});
    ASSERT_EQ(cache.entries()->size(), limit - 1);

    cache.store(std::nullopt, {5000, 7});  // a new key: the map grows to its limit
    EXPECT_EQ(cache.entries()->size(), limit);
    const auto full = cache.entries();

    cache.store(editor, {1, 7});  // a key already present: still emptied first
    EXPECT_EQ(cache.entries()->size(), 1u);
    EXPECT_EQ(cache.entry({1, 7}), ProcessIdentityCache::Entry(Identified{editor}));
    EXPECT_EQ(cache.entry({5000, 7}), std::nullopt);
    EXPECT_GE(cache.entries()->capacity(), limit);
    // A reader that loaded the full map keeps it whole.
    EXPECT_EQ(full->size(), limit);
}

}  // namespace
}  // namespace tovrin
