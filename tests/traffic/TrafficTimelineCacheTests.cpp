/*
 * Checks TrafficTimelineCache, which holds the hourly buckets of a sliding window between fetches.
 * A caller first asks fetchStart for the date to fetch from, given the window start and the
 * history's epoch. It then hands the answer to apply with that date, the window start, the epoch
 * and the current time. Fixed cases pin when the whole window is fetched and when only the last
 * two hours are. A randomized case drives a model History and checks that the cache equals a full
 * fetch after every step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "TovrinCore/traffic/TrafficHour.h"
#include "TovrinCore/traffic/TrafficTimelineCache.h"

namespace tovrin {
namespace {

constexpr int64_t hour = 3600;
constexpr int64_t day = 86400;
// june20 is a multiple of both hour and day, so it starts an hour bucket.
constexpr int64_t june20 = 1718841600;  // 2024-06-20 00:00:00 UTC

// Converts Unix seconds to the Date that the cache and the buckets use.
Date unix(int64_t seconds) {
    return ReferenceDate::fromUnix(static_cast<double>(seconds));
}

// One bucket starting at the given Unix hour, with one flow.
TrafficBucket bucket(int64_t unixHour, uint64_t bytes) {
    TrafficBucket b(unix(unixHour));
    b.bytesIn = bytes;
    b.flows = 1;
    return b;
}

// Hourly buckets from one hour up to another (inclusive), each holding its own hour as its bytes.
std::vector<TrafficBucket> hours(int64_t first, int64_t last, uint64_t extra = 0) {
    // Each bucket's bytes equal its start plus `extra`, so a test can tell a refreshed bucket
    // (extra 1) from a held one.
    std::vector<TrafficBucket> buckets;
    for (int64_t h = first; h <= last; h += hour) buckets.push_back(bucket(h, static_cast<uint64_t>(h) + extra));
    return buckets;
}

TEST(TrafficTimelineCache, ANewCacheAsksForTheWholeWindow) {
    TrafficTimelineCache cache;
    EXPECT_TRUE(cache.buckets().empty());
    // With nothing held, epoch or not, the fetch starts at the window start itself.
    EXPECT_EQ(cache.fetchStart(unix(june20), 7), unix(june20));
    EXPECT_EQ(cache.fetchStart(unix(june20), std::nullopt), unix(june20));
    // apply takes the answer, the date it was fetched from, the window start, the epoch and the
    // current time.
    cache.apply(hours(june20, june20 + 2 * hour), unix(june20), unix(june20), 7, unix(june20 + 3 * hour));
    EXPECT_EQ(cache.buckets(), hours(june20, june20 + 2 * hour));
}

TEST(TrafficTimelineCache, RefreshesTheLastTwoHours) {
    const int64_t now = june20 + 10 * hour + 20 * 60;
    const int64_t start = now - 2 * day;
    TrafficTimelineCache cache;
    cache.apply(hours(start - start % hour, now - now % hour), unix(start), unix(start), 7, unix(now));

    const Date from = cache.fetchStart(unix(start), 7);
    // now is 10 h 20 min into the day, in the hour starting at +10 h; the refresh point is one
    // hour earlier, at +9 h, so the current and the previous hour are fetched again.
    EXPECT_EQ(from, unix(june20 + 9 * hour));
    cache.apply(hours(june20 + 9 * hour, june20 + 11 * hour, 1), from, unix(start), 7, unix(now + hour));
    std::vector<TrafficBucket> expected = hours(start - start % hour, june20 + 8 * hour);
    for (const auto& b : hours(june20 + 9 * hour, june20 + 11 * hour, 1)) expected.push_back(b);
    // Held buckets up to +8 h stay; from +9 h on the answer replaces them and adds +11 h.
    EXPECT_EQ(cache.buckets(), expected);
}

TEST(TrafficTimelineCache, WhenToAskForTheWholeWindow) {
    const int64_t now = june20 + 10 * hour + 20 * 60;
    const int64_t start = now - 2 * day;
    TrafficTimelineCache cache;
    cache.apply(hours(start - start % hour, now - now % hour), unix(start), unix(start), 7, unix(now));

    // An epoch other than the held 7, or none at all, makes the cache fetch the whole window.
    EXPECT_EQ(cache.fetchStart(unix(start), 8), unix(start)) << "another epoch";
    EXPECT_EQ(cache.fetchStart(unix(start), std::nullopt), unix(start)) << "no epoch";
    EXPECT_EQ(cache.fetchStart(unix(start - hour), 7), unix(start - hour)) << "the window reaches further back";
    // start lies 20 minutes into its hour, so start − 60 s is still inside the first held hour and
    // needs no full fetch.
    EXPECT_EQ(cache.fetchStart(unix(start - 60), 7), unix(june20 + 9 * hour)) << "within the held first hour";
    EXPECT_EQ(cache.fetchStart(unix(start + day), 7), unix(june20 + 9 * hour)) << "a window one day later";
    // A window starting after the refresh point is fetched from its own start.
    EXPECT_EQ(cache.fetchStart(unix(now - 30 * 60), 7), unix(now - 30 * 60)) << "a window shorter than two hours";

    TrafficTimelineCache noEpoch;
    // A cache filled without an epoch fetches the whole window whatever epoch it is later given.
    noEpoch.apply(hours(june20, june20), unix(june20), unix(june20), std::nullopt, unix(june20 + 4 * hour));
    EXPECT_EQ(noEpoch.fetchStart(unix(june20), std::nullopt), unix(june20));
    EXPECT_EQ(noEpoch.fetchStart(unix(june20), 7), unix(june20));
}

TEST(TrafficTimelineCache, ALaterWindowDropsTheHoursBeforeIt) {
    const int64_t now = june20 + 10 * hour + 20 * 60;
    const int64_t start = now - 2 * day;
    TrafficTimelineCache cache;
    cache.apply(hours(start - start % hour, now - now % hour), unix(start), unix(start), 7, unix(now));

    const Date later = unix(start + day);
    const Date from = cache.fetchStart(later, 7);
    cache.apply(hours(june20 + 9 * hour, june20 + 10 * hour), from, later, 7, unix(now + 60));
    // start % hour is 20 minutes, so the kept buckets begin at the hour of the later window start,
    // and every earlier held hour is dropped.
    EXPECT_EQ(cache.buckets(), hours(start + day - start % hour, june20 + 10 * hour));
}

TEST(TrafficTimelineCache, AnAnswerFromWithinTheFirstHourReplacesEverything) {
    TrafficTimelineCache cache;
    cache.apply(hours(june20, june20 + 5 * hour), unix(june20), unix(june20), 7, unix(june20 + 5 * hour));
    // Fetched from 30 s into the first held hour, the answer replaces every held bucket from that
    // hour on; here that is all of them, including +5 h, which the answer lacks.
    cache.apply(hours(june20 + 3 * hour, june20 + 4 * hour), unix(june20 + 30), unix(june20), 7, unix(june20 + 6 * hour));
    EXPECT_EQ(cache.buckets(), hours(june20 + 3 * hour, june20 + 4 * hour));
}

// The history the client asks: hourly buckets that grow as traffic comes in, answered from the hour
// of `since` on. A prune drops old hours and a reset everything; both draw a new epoch.
class History {
  public:
    // Events within one hour add to one bucket, created by the first of them.
    void add(int64_t at, uint64_t bytes) {
        const int64_t h = TrafficHour::ofUnixSeconds(static_cast<double>(at));
        auto [entry, isNew] = buckets_.try_emplace(h, unix(h));
        entry->second.bytesIn += bytes;
        entry->second.flows += 1;
    }
    void prune(int64_t before) {
        // Drops every hour that starts before `before`; since `before` is not aligned, its own
        // hour goes too when that hour starts earlier.
        buckets_.erase(buckets_.begin(), buckets_.lower_bound(before));
        ++epoch_;
    }
    void reset() {
        buckets_.clear();
        ++epoch_;
    }
    // Answers from the bucket containing `since` on, as the cache's fetches expect.
    std::vector<TrafficBucket> timeline(Date since) const {
        std::vector<TrafficBucket> answer;
        for (auto it = buckets_.lower_bound(TrafficHour::of(since)); it != buckets_.end(); ++it)
            answer.push_back(it->second);
        return answer;
    }
    uint64_t epoch() const { return epoch_; }

  private:
    std::map<int64_t, TrafficBucket> buckets_;
    uint64_t epoch_ = 1;
};

TEST(TrafficTimelineCache, RefreshedStepByStepEqualsOneFetchOfTheWindow) {
    // A fixed seed keeps every run reproducible.
    std::mt19937_64 random(114);
    for (int run = 0; run < 40; ++run) {
        History history;
        TrafficTimelineCache cache;
        int64_t now = june20 + static_cast<int64_t>(random() % day);
        int64_t window = 2 * day;
        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE("run " + std::to_string(run) + ", step " + std::to_string(step));
            // Time moves on by up to two hours, now and then by half a day. Traffic arrives meanwhile,
            // some of it reported up to half an hour late, so that the hour before the last fetch grows too.
            const int64_t advance =
                random() % 20 == 0 ? static_cast<int64_t>(random() % day / 2) : static_cast<int64_t>(random() % (2 * hour));
            // Up to five events, timed anywhere from half an hour before the old now up to the new
            // now, so hours already fetched can still grow.
            for (int events = static_cast<int>(random() % 6); events > 0; --events) {
                const int64_t late = 30 * 60;
                history.add(now - late + static_cast<int64_t>(random() % static_cast<uint64_t>(advance + late + 1)),
                            1 + random() % 1000);
            }
            now += advance;
            // Each step has a 1 in 40 chance each of a prune, a reset, or a change of window to 2
            // days, 5 h 17 min or 7 days.
            switch (random() % 40) {
                case 0: history.prune(now - window / 2); break;
                case 1: history.reset(); break;
                case 2: window = 2 * day; break;
                case 3: window = 5 * hour + 17 * 60; break;
                case 4: window = 7 * day; break;
                default: break;
            }
            // About 1 in 25 fetches carries no epoch.
            const std::optional<uint64_t> epoch =
                random() % 25 == 0 ? std::nullopt : std::optional<uint64_t>(history.epoch());
            const Date start = unix(now - window);
            const Date from = cache.fetchStart(start, epoch);
            cache.apply(history.timeline(from), from, start, epoch, unix(now));
            // After every step the cache must equal a fetch of the whole window from scratch.
            ASSERT_EQ(cache.buckets(), history.timeline(start));
        }
    }
}

}  // namespace
}  // namespace tovrin
