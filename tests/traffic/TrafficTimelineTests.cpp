#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/TrafficTimeline.h"
#include "tests/support/ExternalTools.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Starts = TrafficTimeline::Starts;

constexpr uint64_t MiB = 1024 * 1024;
constexpr int64_t firstHour = 1718841600;  // 2024-06-20 00:00 UTC
const AppIdentity appA(AppIdentity::Signer::apple(), "com.apple.Safari");
const AppIdentity appB(AppIdentity::Signer::team("ABCDE12345"), "com.example.mail");

Date hourStart(int64_t index) {
    return ReferenceDate::fromUnix(static_cast<double>(firstHour + index * 3600));
}

// Hourly buckets with these totals (all inbound unless told), from the first hour on.
std::vector<TrafficBucket> hours(const std::vector<uint64_t>& totals) {
    std::vector<TrafficBucket> buckets;
    for (size_t i = 0; i < totals.size(); ++i) {
        TrafficBucket bucket(hourStart(static_cast<int64_t>(i)));
        bucket.bytesIn = totals[i];
        buckets.push_back(bucket);
    }
    return buckets;
}

std::vector<uint64_t> repeat(size_t count, uint64_t total) {
    return std::vector<uint64_t>(count, total);
}

TEST(TrafficTimeline, Spikes) {
    std::vector<uint64_t> twelveWithTraffic = repeat(11, 1000000);
    twelveWithTraffic.push_back(20971520);
    std::vector<uint64_t> withEmptyHours;
    for (uint64_t total : twelveWithTraffic) {
        withEmptyHours.push_back(0);
        withEmptyHours.push_back(total);
    }
    std::vector<uint64_t> oneToTwelve;
    for (uint64_t n = 12; n >= 1; --n) oneToTwelve.push_back(n * MiB);  // unsorted on purpose
    std::vector<uint64_t> huge = repeat(11, uint64_t{1} << 62);
    huge.push_back(std::numeric_limits<uint64_t>::max());
    std::vector<uint64_t> justBelow = repeat(11, 1000000);
    justBelow.push_back(20971519);
    std::vector<uint64_t> elevenUneven = {1, 5, 900000000, 3, 70000000000, 2, 9, 1, 1, 4, 30 * MiB};

    const struct {
        const char* what;
        std::vector<uint64_t> totals;
        std::vector<int64_t> spikes;  // indexes of the spike hours
    } cases[] = {
        {"no buckets", {}, {}},
        {"eleven hours with traffic, however uneven", elevenUneven, {}},
        {"eleven 1 MB hours and a 20 MiB one: the threshold is the floor, reached exactly", twelveWithTraffic, {11}},
        {"one byte less does not reach it", justBelow, {}},
        {"the empty hours are no history and never spikes", withEmptyHours, {23}},
        {"twelve 10 MiB hours: the threshold is 50 MiB", repeat(12, 10 * MiB), {}},
        {"1 to 12 MiB: the median is 7 MiB, the threshold 35 MiB", oneToTwelve, {}},
        {"five times the median does not fit: only the largest count reaches it", huge, {11}},
    };
    for (const auto& c : cases) {
        Starts expected;
        for (int64_t index : c.spikes) expected.insert(hourStart(index));
        EXPECT_EQ(TrafficTimeline::spikes(hours(c.totals)), expected) << c.what;
    }

    // Both directions count: 15 MiB in and 5 MiB out reach the floor.
    std::vector<TrafficBucket> buckets = hours(repeat(12, 1000));
    buckets[4].bytesIn = 15 * MiB;
    buckets[4].bytesOut = 5 * MiB;
    EXPECT_EQ(TrafficTimeline::spikes(buckets), Starts{hourStart(4)});
    // An even count takes the upper of the two middle values: with six 1 MiB hours and six of
    // 5 MiB or more the median is 5 MiB (not 3), the threshold 25 MiB.
    std::vector<uint64_t> split = repeat(6, 1 * MiB);
    for (int i = 0; i < 5; ++i) split.push_back(5 * MiB);
    split.push_back(24 * MiB);
    EXPECT_EQ(TrafficTimeline::spikes(hours(split)), Starts{});
    split.back() = 25 * MiB;
    EXPECT_EQ(TrafficTimeline::spikes(hours(split)), Starts{hourStart(11)});
    // Buckets with one start give one member.
    buckets.push_back(buckets[4]);
    EXPECT_EQ(TrafficTimeline::spikes(buckets), Starts{hourStart(4)});
}

TEST(TrafficTimeline, DailySumsAndTopApps) {
    EXPECT_EQ(TrafficTimeline::daily({}, Calendar::utc()), std::vector<TrafficBucket>{});

    // 24 hours of one UTC day, the last hour first: one day with the sums.
    std::vector<TrafficBucket> day;
    for (int64_t h = 23; h >= 0; --h) {
        TrafficBucket bucket(hourStart(h));
        bucket.bytesIn = 100 + static_cast<uint64_t>(h);
        bucket.bytesOut = 10;
        bucket.flows = 2;
        bucket.blockedFlows = h % 2 == 0 ? 1 : 0;
        day.push_back(bucket);
    }
    // Hours 5 and 9 tie on top-app bytes; 9 comes first in the input and wins. Hour 12 has more
    // bytes without an identified app, so nothing of it makes a top app, and hour 3 less.
    day[23 - 9].topApp = appA;
    day[23 - 9].topAppBytes = 500;
    day[23 - 5].topApp = appB;
    day[23 - 5].topAppBytes = 500;
    day[23 - 3].topApp = appB;
    day[23 - 3].topAppBytes = 499;
    const auto daily = TrafficTimeline::daily(day, Calendar::utc());
    ASSERT_EQ(daily.size(), 1u);
    EXPECT_EQ(daily[0].start, hourStart(0));
    EXPECT_EQ(daily[0].bytesIn, 24 * 100 + 23 * 24 / 2);
    EXPECT_EQ(daily[0].bytesOut, 240u);
    EXPECT_EQ(daily[0].flows, 48u);
    EXPECT_EQ(daily[0].blockedFlows, 12u);
    EXPECT_EQ(daily[0].topApp, appA);
    EXPECT_EQ(daily[0].topAppBytes, 500u);

    day[23 - 12].topAppBytes = 900;  // traffic without an app was that hour's largest
    const auto noTop = TrafficTimeline::daily(day, Calendar::utc());
    EXPECT_FALSE(noTop[0].topApp);
    EXPECT_EQ(noTop[0].topAppBytes, 900u);

    // Sums stop at the largest count.
    std::vector<TrafficBucket> big = hours({std::numeric_limits<uint64_t>::max(), 5});
    EXPECT_EQ(TrafficTimeline::daily(big, Calendar::utc())[0].bytesIn, std::numeric_limits<uint64_t>::max());

    // The day boundary is the calendar's: 23:00 and 01:00 UTC are one day in New York, two in UTC.
    const std::vector<TrafficBucket> night = {TrafficBucket(hourStart(23)), TrafficBucket(hourStart(25))};
    EXPECT_EQ(TrafficTimeline::daily(night, Calendar::utc()).size(), 2u);
    EXPECT_EQ(TrafficTimeline::daily(night, *Calendar::inZone("America/New_York")).size(), 1u);
}

// Days folded by Python's zoneinfo: each bucket's day starts at the first minute whose local date
// is the bucket's own (clock changes in these zones fall on whole minutes).
constexpr const char* dailyByZoneinfo = R"PY(
import json, sys
from datetime import datetime
from zoneinfo import ZoneInfo
out = []
for zone, buckets in json.load(open(sys.argv[1])):
    z = ZoneInfo(zone)
    starts = {}
    def day_start(t):
        day = datetime.fromtimestamp(t, z).date()
        if day not in starts:
            s = t - t % 60
            while datetime.fromtimestamp(s - 60, z).date() == day:
                s -= 60
            starts[day] = s
        return starts[day]
    days = {}
    for start, bytes_in, bytes_out, flows, blocked, top, top_bytes in buckets:
        d = days.setdefault(day_start(start), [0, 0, 0, 0, None, 0])
        d[0] += bytes_in; d[1] += bytes_out; d[2] += flows; d[3] += blocked
        if d[5] < top_bytes:
            d[4], d[5] = top, top_bytes
    out.append([[s] + d for s, d in sorted(days.items())])
print(json.dumps(out))
)PY";
TEST(TrafficTimeline, DaysFollowTheCalendarAcrossClockChanges) {
    if (!test::hasTool("python3")) GTEST_SKIP() << "python3 is not installed";
    const struct {
        const char* zone;
        int64_t from;  // Unix seconds of a whole hour; four days of hours follow
    } zones[] = {
        {"Europe/Berlin", 1711670400},       // clocks jump at 02:00 on 2024-03-31
        {"Europe/Berlin", 1729900800},       // and fall back at 03:00 on 2024-10-27
        {"America/Sao_Paulo", 1541116800},   // 2018-11-04: midnight jumped to 01:00
        {"America/Havana", 1699027200},      // 2023-11-05: midnight happened twice
        {"America/Santiago", 1680220800},    // 2023-04-02: the hour before midnight repeated
        {"Australia/Lord_Howe", 1696032000}, // half-hour change on 2023-10-01
        {"Asia/Kathmandu", 1718841600},      // quarter-hour offset
        {"Pacific/Apia", 1325030400},        // 2011-12-30 never happened there
        {"UTC", 1718841600},
    };
    std::mt19937_64 random(31);
    json input = json::array();
    json folded = json::array();
    for (const auto& z : zones) {
        const auto calendar = Calendar::inZone(z.zone);
        ASSERT_TRUE(calendar) << z.zone;
        std::vector<TrafficBucket> buckets;
        json hours = json::array();
        for (int64_t h = 0; h < 96; ++h) {
            if (random() % 5 == 0) continue;  // hours without traffic have no bucket
            TrafficBucket bucket(ReferenceDate::fromUnix(static_cast<double>(z.from + h * 3600)));
            bucket.bytesIn = random() % 100000;
            bucket.bytesOut = random() % 1000;
            bucket.flows = random() % 20;
            bucket.blockedFlows = random() % 3;
            bucket.topAppBytes = random() % 4 * 1000;  // ties are common
            if (bucket.topAppBytes && random() % 4) bucket.topApp = random() % 2 ? appA : appB;
            buckets.push_back(bucket);
            hours.push_back({z.from + h * 3600, bucket.bytesIn, bucket.bytesOut, bucket.flows, bucket.blockedFlows,
                             bucket.topApp ? json(bucket.topApp->storageKey()) : json(), bucket.topAppBytes});
        }
        input.push_back({z.zone, hours});
        json days = json::array();
        for (const TrafficBucket& d : TrafficTimeline::daily(buckets, *calendar)) {
            days.push_back({static_cast<int64_t>(ReferenceDate::toUnix(d.start)), d.bytesIn, d.bytesOut, d.flows,
                            d.blockedFlows, d.topApp ? json(d.topApp->storageKey()) : json(), d.topAppBytes});
        }
        folded.push_back(days);
    }
    test::TemporaryFile script(dailyByZoneinfo);
    test::TemporaryFile data(input.dump());
    const auto result =
        test::runCommand("python3 " + test::shellQuoted(script.path()) + " " + test::shellQuoted(data.path()));
    ASSERT_EQ(result.status, 0) << result.output;
    const json expected = json::parse(result.output);
    ASSERT_EQ(expected.size(), std::size(zones));
    for (size_t i = 0; i < std::size(zones); ++i) EXPECT_EQ(folded[i], expected[i]) << zones[i].zone;
}

}  // namespace
}  // namespace tovrin
