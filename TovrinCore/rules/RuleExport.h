#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/DateCoding.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/Date.h"
#include "TovrinCore/values/InternetDateTime.h"
#include "TovrinCore/values/VersionedReadError.h"

namespace tovrin {

// The rules export file: a rule set saved by the user, as a copy or to carry to another machine,
// with a format name, a version, the date of the export and the profile it came from. Unlike every
// other document of the system it is meant for people too: indented, keys sorted, and every date,
// those of the rules included, written as internet date-time text in UTC.
struct RuleExport {
    static constexpr std::string_view formatName = "tovrin-rules";
    static constexpr int64_t currentVersion = 1;
    // The export date given to a bare rule set, which carries none; before every real export.
    static constexpr Date distantPast = InternetDateTime::earliestWritable;

    std::string format{formatName};
    int64_t version = currentVersion;
    Date exported = 0;
    // The name of the profile the rules came from; none when they came from no named profile.
    std::optional<std::string> profile;
    RuleSet rules;

    RuleExport() = default;
    RuleExport(RuleSet rules, std::optional<std::string> profile, Date exported)
        : exported(exported), profile(std::move(profile)), rules(std::move(rules)) {}

    // Why bytes did not read as an export: newerVersion, or notRules for everything else.
    struct ReadError : VersionedReadError<ReadError> {
        using VersionedReadError::VersionedReadError;
        static ReadError notRules() { return unreadable(); }
        const char* what() const noexcept override;
    };

    // Dates as internet date-time text: written in UTC with whole seconds (sub-seconds rounded
    // down), read with fractions and offsets too. Writing a date outside the years 0001 to 9999
    // raises EncodingError.
    static const DateCoding& internetDates();

    // The file's bytes. Raises EncodingError (a date that has no text, a text that is not UTF-8);
    // nothing is written then.
    std::string encoded() const;
    // Reads an export file, or a bare rule set (the plain JSON form, dates as numbers) as if it
    // were an export of it at `distantPast` from no profile. Raises ReadError and nothing else:
    // newerVersion for an export file of a later version, however the rest of it reads, and
    // notRules for everything else that does not read.
    static RuleExport fromDecoding(std::string_view data);

    // The JSON object with dates in the given coding. Reading requires every key but "profile".
    nlohmann::json toJSON(const DateCoding& dates) const;
    static RuleExport fromJSON(const nlohmann::json& json, const DateCoding& dates);

    friend bool operator==(const RuleExport&, const RuleExport&) = default;
};

}  // namespace tovrin
