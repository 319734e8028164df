#include "TovrinCore/values/Calendar.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <exception>

namespace tovrin {

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970: the years whose days the
// database's rules are written for and whose seconds convert without overflow.
constexpr double firstPlaceable = -62135596800.0;
constexpr double lastPlaceable = 253402300799.0;

const date::time_zone* locate(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;  // not in the database, or no database on this machine
    }
}

}  // namespace

std::optional<Calendar> Calendar::inZone(std::string_view name) {
    if (const date::time_zone* zone = locate(name)) return Calendar(zone);
    return std::nullopt;
}

Calendar Calendar::current() {
    try {
        return Calendar(date::current_zone());
    } catch (const std::exception&) {
        return utc();
    }
}

std::string_view Calendar::timeZoneName() const {
    return zone_ ? std::string_view(zone_->name()) : std::string_view("UTC");
}

Date Calendar::startOfDay(Date date) const {
    using namespace std::chrono;
    const double unix = ReferenceDate::toUnix(date);
    if (!(unix >= firstPlaceable && unix <= lastPlaceable)) return date;

    const sys_seconds instant{seconds{static_cast<int64_t>(std::floor(unix))}};
    sys_seconds start;
    if (!zone_) {
        start = std::chrono::floor<days>(instant);
    } else {
        const date::local_seconds local{instant.time_since_epoch() + zone_->get_info(instant).offset};
        // For a midnight that does not exist the earliest choice gives the end of the gap; for one
        // that exists twice, its first occurrence.
        start = zone_->to_sys(std::chrono::floor<days>(local), date::choose::earliest);
    }
    return ReferenceDate::fromUnix(static_cast<double>(start.time_since_epoch().count()));
}

}  // namespace tovrin
