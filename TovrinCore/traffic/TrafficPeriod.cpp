/*
 * Converts periods to and from their text names and turns a period into the start of the window
 * that ends at a given moment. fromRawValue searches allCases through rawValue, so a new case
 * needs both the enum list and the switch.
 */
#include "TovrinCore/traffic/TrafficPeriod.h"

#include <string>

#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

std::string_view TrafficPeriods::rawValue(TrafficPeriod period) {
    switch (period) {
        case TrafficPeriod::hour:
            return "hour";
        case TrafficPeriod::today:
            return "today";
        case TrafficPeriod::day:
            return "day";
        case TrafficPeriod::week:
            return "week";
        case TrafficPeriod::month:
            return "month";
        case TrafficPeriod::all:
            return "all";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer; it
    // reads as all.
    return "all";
}

std::optional<TrafficPeriod> TrafficPeriods::fromRawValue(std::string_view raw) {
    for (TrafficPeriod period : allCases) {
        if (rawValue(period) == raw) return period;
    }
    return std::nullopt;
}

std::optional<Date> TrafficPeriods::start(TrafficPeriod period, Date now, const Calendar& calendar) {
    switch (period) {
        case TrafficPeriod::hour:
            // Fixed offsets from now: with now = 100000, hour starts at 96400 and day at 13600.
            return now - 3600;
        case TrafficPeriod::today:
            // Only today depends on the calendar, so it moves with the calendar's time zone while
            // the others do not.
            return calendar.startOfDay(now);
        case TrafficPeriod::day:
            return now - 86400;
        case TrafficPeriod::week:
            return now - 604800;
        case TrafficPeriod::month:
            return now - 2592000;  // 30 days, not a calendar month
        case TrafficPeriod::all:
            return std::nullopt;
    }
    return std::nullopt;
}

TrafficPeriod TrafficPeriods::fromJSON(const nlohmann::json& json) {
    const std::string raw = JSONFields::string(json);
    if (auto period = fromRawValue(raw)) return *period;
    // The message carries the rejected text.
    throw JSONFields::dataCorrupted("Cannot initialize TrafficPeriod from invalid String value " + raw);
}

}  // namespace tovrin
