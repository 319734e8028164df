#pragma once

#include <array>
#include <string_view>

#include "TovrinPlatform/log/LogSettings.h"
#include "TovrinPlatform/log/LogSink.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/log/SignpostSink.h"
#include "TovrinPlatform/log/Signposter.h"

namespace tovrin {

// The filter's three log handles, all of the subsystem "Tovrin.filter":
// - lifecycleLogger ("lifecycle"): start and stop, policy, lists, rules, storage, downloads,
//   access, and every failure outside the per-flow path;
// - flowLogger ("flow"): one info line per verdict, debug lines of the data callbacks, resolver
//   lookups;
// - verdictSignposter ("verdict"): the intervals "newFlow" and "identity" of the new-flow path.
//
// Conventions of every line: failures at error level; start, stop and state changes at default
// level; verdict lines at info; per-callback detail of the data path at debug. Counts, sizes,
// list ids, app identifiers, verdict and reason words, error descriptions and file names are
// public (%{public}ld, %{public}s), booleans %{bool,public}d, ports %{public}hu, user ids
// %{public}u; domain names and addresses are private and shown only as a keyed hash
// (%{private,mask.hash}s).
//
// The filter's parts take the handles by reference; the process uses shared().
struct LogHandles {
    static constexpr std::string_view subsystem = "Tovrin.filter";
    // The categories whose levels can be set.
    static constexpr std::array<std::string_view, 2> categories = {"lifecycle", "flow"};

    Logger lifecycleLogger;
    Logger flowLogger;
    Signposter verdictSignposter;

    // Handles writing to `sink` with the levels of `settings`; signposts also go to `signposts`
    // when given.
    explicit LogHandles(LogSink& sink, const LogSettings& settings = {}, SignpostSink* signposts = nullptr);

    // The process's handles, created on first use (concurrent first uses wait for the one
    // creation) and kept for the life of the process: lines go to the journal when it runs, else
    // to standard error, with the levels and private-data switch of the environment.
    static LogHandles& shared();
};

}  // namespace tovrin
