/*
 * Writes a rule set as a versioned export document with ISO 8601 dates, and reads back either such
 * a document or a bare rule set. fromDecoding parses the text once and looks only at the header
 * first. A missing format means a bare rule set, dated distantPast and with no profile. A foreign
 * format or a later version throws a specific ReadError. Anything else is read in full through
 * fromJSON with internet dates. Each reading step runs through ReadError::orUnreadable.
 */
#include "TovrinCore/rules/RuleExport.h"

#include "TovrinCore/values/EncodingError.h"
#include "TovrinCore/values/JSONDocument.h"
#include "TovrinCore/values/JSONFields.h"
#include "TovrinCore/values/JSONWriting.h"

namespace tovrin {

namespace {

using json = nlohmann::json;

// The first look at a document, to tell a bare rule set, another format and a later version apart
// before reading the whole.
struct Header {
    // Absent in a bare rule set, which is how fromDecoding tells the two layouts apart.
    std::optional<std::string> format;
    std::optional<int64_t> version;

    static Header fromJSON(const json& value) {
        return Header{JSONFields::optionalString(value, "format"),
                      JSONFields::optionalInteger<int64_t>(value, "version")};
    }
};

}  // namespace

const char* RuleExport::ReadError::what() const noexcept {
    // Only a newer version gets its own message; every other read error counts as not a rules
    // file.
    return kind() == Kind::newerVersion ? "the rules were exported by a newer version"
                                       : "the data is not a rules file";
}

const DateCoding& RuleExport::internetDates() {
    // A function-local static is built once on first call and then shared by every caller.
    static const DateCoding coding{
        [](Date date) {
            auto text = InternetDateTime::format(date);
            // The encoder throws rather than writing a partial or unparsable date into the
            // document.
            if (!text) throw EncodingError("a date outside the years 0001 to 9999 has no ISO 8601 text");
            return nlohmann::ordered_json(std::move(*text));
        },
        [](const json& value) {
            auto date = InternetDateTime::parse(JSONFields::string(value));
            if (!date) throw JSONFields::dataCorrupted("Expected date string to be ISO8601-formatted.");
            return *date;
        },
    };
    return coding;
}

json RuleExport::toJSON(const DateCoding& dates) const {
    json out = json::object();
    out["format"] = format;
    out["version"] = version;
    out["exported"] = dates.encode(exported);
    if (profile) out["profile"] = *profile;
    out["rules"] = rules.toJSON(dates);
    return out;
}

RuleExport RuleExport::fromJSON(const json& value, const DateCoding& dates) {
    JSONFields::object(value, "RuleExport");
    RuleExport result;
    result.format = JSONFields::requiredString(value, "format");
    result.version = JSONFields::requiredInteger<int64_t>(value, "version");
    // "exported" is required here, unlike in a bare rule set, which has no header at all.
    result.exported = dates.decode(JSONFields::required(value, "exported"));
    result.profile = JSONFields::optionalString(value, "profile");
    result.rules = RuleSet::fromJSON(JSONFields::required(value, "rules"), dates);
    return result;
}

std::string RuleExport::encoded() const {
    // Objects keep their keys sorted, and "/" is never escaped by this writer.
    return JSONWriting::text(toJSON(internetDates()), 2);
}

RuleExport RuleExport::fromDecoding(std::string_view data) {
    const json document = ReadError::orUnreadable([&] { return JSONDocument::parse(data); });
    const Header header = ReadError::orUnreadable([&] { return Header::fromJSON(document); });
    // A bare rule set is read without the internet date coding that versioned documents use.
    if (!header.format) {
        RuleSet rules = ReadError::orUnreadable([&] { return RuleSet::fromJSON(document); });
        return RuleExport(std::move(rules), std::nullopt, distantPast);
    }
    if (*header.format != formatName) throw ReadError::notRules();
    // An absent version passes this check. A version above currentVersion is reported with its own
    // number.
    if (header.version && *header.version > currentVersion) throw ReadError::newerVersion(*header.version);
    // Versions up to the current one (0 and below too) share this layout; the record keeps the number.
    return ReadError::orUnreadable([&] { return fromJSON(document, internetDates()); });
}

}  // namespace tovrin
