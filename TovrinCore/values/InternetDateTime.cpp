/*
 * Converts between Date values, which are seconds from the reference date, and RFC 3339 text,
 * using day counts in the proleptic Gregorian calendar. format rounds down to the whole second,
 * shifts it to Unix seconds, splits that into days and a second of the day, and turns the days
 * back into year, month and day. parse reads fields at fixed offsets, checks each range and the
 * day against its month, then applies the fraction and offset before it converts the other way.
 * The static_asserts tie the header's writable bounds to the same arithmetic, so parse refuses the
 * instants that format cannot write.
 */
#include "TovrinCore/values/InternetDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tovrin {

namespace {

constexpr int64_t secondsPerDay = 86400;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (after H. Hinnant's
// well-known civil-date algorithms).
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years, since C++ division truncates toward zero.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Months are shifted so that March is 0, which puts the leap day at the end of the year; (153
    // * m + 2) / 5 gives the days before each shifted month. For May, m is 2, and 308 / 5 gives
    // 61: the 31 days of March plus the 30 of April.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Moves the origin so that 1970-01-01 is day 0, as the first static_assert checks.
    return era * 146097 + dayOfEra - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

constexpr Civil civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    return Civil{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2001, 1, 1) * secondsPerDay == static_cast<int64_t>(ReferenceDate::unixOffset));
static_assert(daysFromCivil(1, 1, 1) * secondsPerDay - static_cast<int64_t>(ReferenceDate::unixOffset) ==
              static_cast<int64_t>(InternetDateTime::earliestWritable));
static_assert(daysFromCivil(10000, 1, 1) * secondsPerDay - 1 -
                  static_cast<int64_t>(ReferenceDate::unixOffset) ==
              static_cast<int64_t>(InternetDateTime::latestWritable));

constexpr bool isLeapYear(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int daysInMonth(int64_t year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// A run of exactly `count` ASCII digits at `at`, as a number; -1 when there is none.
int digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool hasAt(std::string_view text, size_t at, char c) {
    return at < text.size() && text[at] == c;
}

}  // namespace

bool InternetDateTime::isWritable(Date date) {
    if (!std::isfinite(date)) return false;
    // Floor, not truncation: -0.5 belongs to second -1, which is 2000-12-31T23:59:59Z.
    const Date whole = std::floor(date);
    return whole >= earliestWritable && whole <= latestWritable;
}

std::optional<std::string> InternetDateTime::format(Date date) {
    if (!isWritable(date)) return std::nullopt;
    const Date whole = std::floor(date);
    const int64_t unixSeconds = static_cast<int64_t>(whole) + static_cast<int64_t>(ReferenceDate::unixOffset);
    // Floor division, so that instants before 1970 fall on the day they belong to.
    int64_t days = unixSeconds / secondsPerDay;
    // Unix second -1 gives days 0 and secondOfDay -1, which become 86399 and -1:
    // 1969-12-31T23:59:59Z.
    int64_t secondOfDay = unixSeconds % secondsPerDay;
    if (secondOfDay < 0) {
        secondOfDay += secondsPerDay;
        days -= 1;
    }
    const Civil civil = civilFromDays(days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(civil.year),
                  civil.month, civil.day, static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    return std::string(text);
}

std::optional<Date> InternetDateTime::parse(std::string_view text) {
    // digits gives -1 for a field that is missing or holds a non-digit, and the range checks below
    // catch it, so text that is too short fails here.
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    // The day is checked only after the month is known to lie in 1 to 12, so daysInMonth indexes
    // its table within bounds.
    if (!hasAt(text, 4, '-') || !hasAt(text, 7, '-') || !(hasAt(text, 10, 'T') || hasAt(text, 10, 't')) ||
        !hasAt(text, 13, ':') || !hasAt(text, 16, ':') || day > daysInMonth(year, month)) {
        return std::nullopt;
    }

    size_t at = 19;
    double fraction = 0;
    if (hasAt(text, at, '.')) {
        size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at + 1) return std::nullopt;
        // "0." and the digits, read the way any decimal text is read.
        const std::string decimal = "0" + std::string(text.substr(at, end - at));
        if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), fraction).ec != std::errc()) {
            return std::nullopt;
        }
        at = end;
    }

    int64_t offsetSeconds = 0;
    if (hasAt(text, at, 'Z') || hasAt(text, at, 'z')) {
        at += 1;
    } else if (hasAt(text, at, '+') || hasAt(text, at, '-')) {
        const int offsetHours = digits(text, at + 1, 2);
        const int offsetMinutes = digits(text, at + 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || !hasAt(text, at + 3, ':') || offsetMinutes < 0 ||
            offsetMinutes > 59) {
            return std::nullopt;
        }
        // +02:00 gives 7200 seconds, which are subtracted below to reach UTC.
        offsetSeconds = (text[at] == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // Local time minus its offset is UTC.
    const int64_t unixSeconds =
        daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second - offsetSeconds;
    const int64_t wholeSeconds = unixSeconds - static_cast<int64_t>(ReferenceDate::unixOffset);
    // The check comes after the offset is applied. So 0001-01-01T00:30:00+01:00 is refused,
    // because it falls in the year 0000 in UTC even though each of its fields is valid.
    if (wholeSeconds < static_cast<int64_t>(earliestWritable) ||
        wholeSeconds > static_cast<int64_t>(latestWritable)) {
        return std::nullopt;
    }
    return static_cast<Date>(wholeSeconds) + fraction;
}

}  // namespace tovrin
