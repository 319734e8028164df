#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinFilter/FilterRuntime.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "tests/filter/FilterStorageFixture.h"
#include "tests/support/FilterBundle.h"

namespace tovrin {

// A runtime of its own over a temporary storage folder, driven by hand: the list queue and the
// scheduler run work only when the test says so, the clock moves only when told, and downloads
// are answered from a table.
class RuntimeFixture : public FilterStorageFixture {
  public:
    ManualQueue listQueue{"Tovrin.filter.blocklists"};
    ManualScheduler scheduler{clock};
    FakeHttpsClient https;
    BundleSettings bundle = test::filterBundle();
    std::unique_ptr<FilterRuntime> runtime;

    FilterRuntime& makeRuntime() { return makeRuntime(listQueue, https); }
    FilterRuntime& makeRuntime(SerialQueue& queue, HttpsClient& client) {
        runtime = std::make_unique<FilterRuntime>(
            FilterRuntime::Platform{clock, queue, scheduler, log, support, bundle, client});
        return *runtime;
    }
    void TearDown() override { runtime.reset(); }
    // Runs list work and started tasks until neither has any left.
    void settle() {
        while (listQueue.runAll() + scheduler.runReady() > 0) {
        }
    }
    // The lines of one category with their formats filled in (private values masked).
    std::vector<std::string> linesOf(std::string_view category) const {
        std::vector<std::string> lines;
        for (const auto& entry : sink.entries()) {
            if (entry.category == category) lines.push_back(entry.message);
        }
        return lines;
    }
    std::vector<std::string> lifecycleLines() const { return linesOf("lifecycle"); }
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : sink.entries()) {
            if (entry.level == LogLevel::error) lines.push_back(entry.message);
        }
        return lines;
    }
    uint64_t stateRevision() const { return runtime->stateRevision().current(); }
    std::string databasePath() const { return (root / "traffic.sqlite").string(); }
    std::filesystem::path listFile(const std::string& id) const { return root / "lists" / (id + ".txt"); }
    // A list file put there by hand, stored at the given date.
    void installByHand(const std::string& id, Date stored, const std::string& text = "a.example\n") const {
        put(listFile(id), text);
        const auto seconds = static_cast<time_t>(ReferenceDate::toUnix(stored));
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, listFile(id).c_str(), times, 0), 0);
    }
    std::vector<std::string> installedIDs() const {
        std::vector<std::string> ids;
        for (const InstalledBlocklist& list : *runtime->installedLists().load()) ids.push_back(list.id);
        return ids;
    }

    // A policy that requires lists and nothing else.
    static OrganizationPolicy requiring(std::vector<std::string> ids,
                                        std::vector<std::string> addresses = {}) {
        OrganizationPolicy policy;
        policy.requiredBlocklists = std::move(ids);
        policy.blocklistURLs = std::move(addresses);
        return policy;
    }
};

}  // namespace tovrin
