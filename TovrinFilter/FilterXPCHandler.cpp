#include "TovrinFilter/FilterXPCHandler.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/TovrinXPC.h"
#include "TovrinCore/rules/UserTextLimits.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/JSONWriting.h"
#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

namespace {

using Data = TovrinFilterXPC::Data;

// The compact JSON of what `document` makes; no data when it cannot be written (a date that is
// not finite, a text that is not UTF-8): the client then sees nothing rather than a document that
// would not read back as the model.
template <class MakeDocument>
Data encoded(MakeDocument&& document) {
    try {
        return JSONWriting::text(document());
    } catch (const EncodingError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

template <class Value>
Data encodedArray(const std::vector<Value>& values) {
    return encoded([&] {
        auto array = decltype(values.front().toJSON())::array();
        for (const Value& value : values) array.push_back(value.toJSON());
        return array;
    });
}

// 2^53: beyond it a double no longer counts whole seconds exactly, and the history turns dates
// into whole hours, so a larger `since` from a client is taken as no limit rather than converted.
constexpr double largestExactSeconds = 9007199254740992.0;

}  // namespace

FilterXPCHandler::FilterXPCHandler(FilterRuntime& runtime, Scheduler& tasks, bool mayChange, uint32_t viewer)
    : runtime_(runtime), tasks_(tasks), mayChange_(mayChange), viewer_(viewer) {}

std::optional<Date> FilterXPCHandler::sinceDate(double secondsSince1970) {
    if (!(secondsSince1970 > 0) || !(secondsSince1970 <= largestExactSeconds)) return std::nullopt;
    return ReferenceDate::fromUnix(secondsSince1970);
}

// Status and rights.

void FilterXPCHandler::statusWithReply(Reply<uint64_t, uint64_t> reply) {
    const uint64_t traffic = runtime_.trafficRevision().current();
    const uint64_t state = runtime_.stateRevision().current();
    reply(traffic, state);
}

void FilterXPCHandler::mayChangeWithReply(Reply<bool> reply) {
    reply(mayChange_);
}

// Traffic history. Each request waits for the aggregator, so it runs as a task, in its user's
// turn among the users' requests for the history. The task holds only the runtime (which lives as
// long as the process) and copies of its arguments: the connection, and this handler with it, may
// be gone when the task runs.

void FilterXPCHandler::queueTrafficQuery(Work query) {
    runtime_.trafficQueries().submit(viewer_, tasks_, std::move(query));
}

void FilterXPCHandler::trafficRecordsSince(double since, Reply<Data> reply) {
    queueTrafficQuery([&runtime = runtime_, viewer = viewer_, since = sinceDate(since),
                       reply = std::move(reply)]() mutable {
        reply(encodedArray(runtime.traffic().records(since, viewer)));
    });
}

void FilterXPCHandler::trafficChangesSince(double since, uint64_t epoch, uint64_t sequence, int64_t fromHour,
                                           Reply<Data> reply) {
    // Epoch 0 is what a client sends when it holds nothing yet.
    std::optional<TrafficChanges::Token> after;
    if (epoch != 0) after = TrafficChanges::Token{epoch, sequence, fromHour};
    queueTrafficQuery([&runtime = runtime_, viewer = viewer_, since = sinceDate(since), after,
                       reply = std::move(reply)]() mutable {
        const TrafficChanges changes = runtime.traffic().changes(since, after, viewer);
        reply(encoded([&] { return changes.toJSON(); }));
    });
}

void FilterXPCHandler::trafficTimelineSince(double since, Reply<Data> reply) {
    queueTrafficQuery([&runtime = runtime_, viewer = viewer_, since = sinceDate(since),
                       reply = std::move(reply)]() mutable {
        reply(encodedArray(runtime.traffic().timeline(since, viewer)));
    });
}

void FilterXPCHandler::retentionDaysWithReply(Reply<int64_t> reply) {
    queueTrafficQuery([&runtime = runtime_, reply = std::move(reply)]() mutable {
        reply(runtime.traffic().retentionDays());
    });
}

void FilterXPCHandler::setRetentionDays(int64_t days, Reply<> reply) {
    if (!mayChange_) return reply();
    // The aggregator clamps the number to the days it can keep.
    queueTrafficQuery([&runtime = runtime_, days, reply = std::move(reply)]() mutable {
        runtime.traffic().setRetentionDays(days);
        runtime.stateRevision().bump();
        runtime.trafficRevision().bump();
        reply();
    });
}

void FilterXPCHandler::listBlocksAfter(int64_t sequence, Reply<Data> reply) {
    queueTrafficQuery([&runtime = runtime_, viewer = viewer_, sequence, reply = std::move(reply)]() mutable {
        reply(encodedArray(runtime.traffic().listBlocks(sequence, viewer)));
    });
}

void FilterXPCHandler::insightsWithReply(Reply<Data> reply) {
    queueTrafficQuery([&runtime = runtime_, viewer = viewer_, reply = std::move(reply)]() mutable {
        reply(encodedArray(runtime.traffic().insights(runtime.clock().now(), viewer)));
    });
}

void FilterXPCHandler::resetTrafficWithReply(Reply<> reply) {
    if (!mayChange_) return reply();
    queueTrafficQuery([&runtime = runtime_, reply = std::move(reply)]() mutable {
        runtime.resetTraffic();
        reply();
    });
}

// Rules.

void FilterXPCHandler::rulesWithReply(Reply<Data, uint64_t> reply) {
    // One load, so that the rules and their revision belong together.
    const auto versioned = runtime_.state().versioned().load();
    reply(encoded([&] { return versioned->rules.toJSON(); }), versioned->revision);
}

void FilterXPCHandler::setRules(Data rules, uint64_t ifRevision, Reply<int64_t, uint64_t> reply) {
    setRulesNamingUnapplied(std::move(rules), ifRevision,
                            [reply = std::move(reply)](int64_t result, uint64_t revision, Data) mutable {
                                reply(result, revision);
                            });
}

void FilterXPCHandler::setRulesNamingUnapplied(Data rules, uint64_t ifRevision,
                                               Reply<int64_t, uint64_t, Data> reply) {
    const auto notSaved = static_cast<int64_t>(TovrinXPC::SetRulesResult::notSaved);
    if (!mayChange_ || !rules) return reply(notSaved, 0, std::nullopt);
    std::optional<RuleSet> decoded;
    try {
        decoded = RuleSet::fromDecoding(*rules);
    } catch (const DecodingError&) {
        return reply(notSaved, 0, std::nullopt);
    }
    if (!UserTextLimits::fits(*decoded)) return reply(notSaved, 0, std::nullopt);
    std::vector<RuleAdmission::Unapplied> unapplied;
    const FilterState::SetResult result = runtime_.replaceRules(
        std::move(*decoded), ifRevision == 0 ? std::nullopt : std::optional<uint64_t>(ifRevision), &unapplied);
    switch (result.kind) {
        case FilterState::SetResult::Kind::saved:
            return reply(static_cast<int64_t>(TovrinXPC::SetRulesResult::saved), result.revision,
                         encodedArray(unapplied));
        case FilterState::SetResult::Kind::conflict:
            return reply(static_cast<int64_t>(TovrinXPC::SetRulesResult::conflict), 0, std::nullopt);
        case FilterState::SetResult::Kind::notSaved:
            break;
    }
    reply(notSaved, 0, std::nullopt);
}

// Lists.

void FilterXPCHandler::installBlocklistWithId(std::string id, std::string name, std::string url, Data domains,
                                              Reply<int64_t> reply) {
    if (!mayChange_) return reply(FilterRuntime::listNotSaved);
    if (!UserTextLimits::fits(name, UserTextLimits::name) ||
        !UserTextLimits::fits(url, UserTextLimits::address)) {
        return reply(FilterRuntime::listNotSaved);
    }
    // Each install holds its text until the queue has stored it: a user has few under way.
    if (!runtime_.listInstalls().begin(viewer_)) return reply(FilterRuntime::listNotSaved);
    // Decoded here, on the connection's queue, so that the list queue only parses and writes.
    std::string text = domains ? UnicodeText::wellFormed(*domains) : std::string();
    runtime_.listQueue().async([&runtime = runtime_, user = viewer_, id = std::move(id),
                                name = std::move(name), url = std::move(url), text = std::move(text),
                                reply = std::move(reply)]() mutable {
        int64_t result = FilterRuntime::listNotSaved;
        {
            const ListInstallShares::Ending ending(runtime.listInstalls(), user);
            result = runtime.saveUserList(id, name, url, text);
            text = {};  // the install no longer holds its text once it ends
        }
        reply(result);
    });
}

void FilterXPCHandler::removeBlocklistWithId(std::string id, Reply<> reply) {
    if (!mayChange_) return reply();
    // A list the organization requires stays; its downloads would only bring it back.
    const auto policy = runtime_.state().policy().load();
    if (*policy) {
        const std::vector<std::string> required = (*policy)->requiredListIDs();
        if (std::find(required.begin(), required.end(), id) != required.end()) return reply();
    }
    runtime_.removeList(std::move(id), [reply = std::move(reply)]() mutable { reply(); });
}

void FilterXPCHandler::installedBlocklistsWithReply(Reply<Data> reply) {
    reply(encodedArray(*runtime_.installedLists().load()));
}

// Policy and profiles.

void FilterXPCHandler::organizationPolicyWithReply(Reply<Data> reply) {
    const auto policy = runtime_.state().policy().load();
    if (!*policy) return reply(std::nullopt);
    reply(encoded([&] { return (*policy)->toJSON(); }));
}

void FilterXPCHandler::profilesWithReply(Reply<Data> reply) {
    reply(runtime_.rulesFiles().readProfiles());
}

void FilterXPCHandler::setProfiles(Data profiles, Reply<bool> reply) {
    if (!mayChange_ || runtime_.state().userRulesAreLocked() || !profiles) return reply(false);
    if (!runtime_.rulesFiles().saveProfiles(*profiles)) return reply(false);
    runtime_.stateRevision().bump();
    reply(true);
}

// Pause.

void FilterXPCHandler::pauseFilteringWithSeconds(double seconds, Reply<> reply) {
    // Only a positive duration pauses; zero, a negative number or one that is not a number
    // resumes, which anyone may ask. The duration stays a double throughout and is capped at a
    // day, so even an infinite one ends a day from now.
    const bool pausing = seconds > 0;
    Date deadline = ReferenceDate::distantPast;
    if (pausing) {
        if (!mayChange_) return reply();
        const auto policy = runtime_.state().policy().load();
        if (*policy && !(*policy)->allowPause) return reply();
        deadline = runtime_.clock().now() + std::min(seconds, maximumPauseSeconds);
    }
    runtime_.pausedUntil().store(deadline);
    runtime_.stateRevision().bump();
    runtime_.log().lifecycleLogger.log("filtering %{public}s", std::string_view(pausing ? "paused" : "resumed"));
    reply();
}

void FilterXPCHandler::pausedUntilReply(Reply<double> reply) {
    const Date deadline = *runtime_.pausedUntil().load();
    reply(deadline > runtime_.clock().now() ? ReferenceDate::toUnix(deadline) : 0);
}

}  // namespace tovrin
