#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/Calendar.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// The windows of time the companion app offers for looking at traffic. The raw value, which is
// also the id and the JSON form, is the case name.
enum class TrafficPeriod { hour, today, day, week, month, all };

struct TrafficPeriods {
    static constexpr std::array<TrafficPeriod, 6> allCases = {TrafficPeriod::hour, TrafficPeriod::today,
                                                              TrafficPeriod::day,  TrafficPeriod::week,
                                                              TrafficPeriod::month, TrafficPeriod::all};

    static std::string_view rawValue(TrafficPeriod period);
    static std::string_view id(TrafficPeriod period) { return rawValue(period); }
    // Exact, case-sensitive match of the raw value; anything else is none.
    static std::optional<TrafficPeriod> fromRawValue(std::string_view raw);

    // Where the window ending now begins: fixed lengths in seconds (so a window across a clock
    // change keeps its length), the calendar's start of the day for today, none for all.
    static std::optional<Date> start(TrafficPeriod period, Date now, const Calendar& calendar);

    static nlohmann::json toJSON(TrafficPeriod period) { return std::string(rawValue(period)); }
    // Throws DecodingError for a non-text value or an unknown raw value.
    static TrafficPeriod fromJSON(const nlohmann::json& json);
};

}  // namespace tovrin
