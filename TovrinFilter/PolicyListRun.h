#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/InstalledBlocklist.h"
#include "TovrinCore/values/AtomicSnapshot.h"
#include "TovrinCore/values/Date.h"
#include "TovrinPlatform/https/HttpsClient.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/system/Clock.h"
#include "TovrinPlatform/system/SerialQueue.h"
#include "TovrinPlatform/system/Work.h"

namespace tovrin {

// One run of the downloads of the lists an organization's policy requires: catalogue lists at
// their catalogue address, the policy's own lists at its addresses. Each target is fetched in
// turn, one at a time, unless its installed copy is less than a day old (a date in the future
// counts as fresh) or its address is not an https address; a fetched list is saved on the list
// queue through the same path as a list the companion app installs. Nothing is retried within a
// run: the next run tries again.
//
// The run reads the installed copies' dates on the list queue, so that at launch it comes after
// the first load of the installed lists instead of finding none and fetching every list again.
// It holds itself alive through the work it has handed out and calls `done` once it has passed
// the last target. Several runs may overlap; their saves still happen one at a time.
class PolicyListRun : public std::enable_shared_from_this<PolicyListRun> {
  public:
    struct Target {
        std::string id;
        std::string name;     // for a list of the policy's own: the organization
        std::string address;  // an absolute URL
        friend bool operator==(const Target&, const Target&) = default;
    };

    // A copy stored less than this long ago is fresh.
    static constexpr double freshFor = 86400;

    // What a run works with. `save` runs on the list queue and answers the list-save code.
    struct Context {
        HttpsClient& https;
        SerialQueue& listQueue;
        const Clock& clock;
        const Logger& lifecycleLogger;
        const AtomicSnapshot<std::vector<InstalledBlocklist>>& installedLists;
        std::function<int64_t(const Target& target, std::string_view text)> save;
    };

    // The targets of a policy, in order: its catalogue ids that have an address, then its own
    // addresses (a repeated address is fetched again).
    static std::vector<Target> targets(const OrganizationPolicy& policy);
    // Whether an address is fetched: it parses as a URL with a host, and its scheme is "https"
    // exactly as written.
    static bool isFetchable(const std::string& address);

    // Starts a run over the targets and returns at once.
    static void start(Context context, std::vector<Target> targets, Work done);

    PolicyListRun(Context context, std::vector<Target> targets, Work done);

  private:
    // Goes on with the first target due, or ends the run.
    void next();
    void received(const Target& target, HttpsClient::Result result);
    bool isFresh(const Target& target) const;

    Context context_;
    const std::vector<Target> targets_;
    Work done_;
    size_t nextTarget_ = 0;
    // List id to the date its installed copy was stored, as the run found it.
    absl::flat_hash_map<std::string, Date> stored_;
};

}  // namespace tovrin
