#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TovrinCore/values/Date.h"

namespace date {
class time_zone;
}

namespace tovrin {

// A calendar in one time zone of the system's time-zone database: it answers where a day begins,
// so that "today" means the user's day and not the UTC one. A plain value: the zones it points to
// live as long as the process.
class Calendar {
  public:
    // Coordinated Universal Time, which needs no database.
    static Calendar utc() { return Calendar(nullptr); }
    // The zone with this database name ("Europe/Berlin", or a link such as "US/Eastern"); none
    // for a name the database does not hold.
    static std::optional<Calendar> inZone(std::string_view name);
    // The machine's own zone; UTC when the machine names none the database holds.
    static Calendar current();

    std::string_view timeZoneName() const;

    // The first instant of the day that contains the date. A day whose midnight falls in a gap of
    // a clock change begins where the gap ends (01:00 when clocks jump from 00:00); a midnight
    // that occurs twice begins the day at its first occurrence. A date the calendar cannot place
    // (not finite, or outside the years 1 to 9999) is returned unchanged.
    Date startOfDay(Date date) const;

  private:
    explicit Calendar(const date::time_zone* zone) : zone_(zone) {}

    const date::time_zone* zone_;  // owned by the process-wide database; null for UTC
};

}  // namespace tovrin
