/*
 * Tests InstalledBlocklist, the stored record of an installed list with its id, domain count,
 * update date and optional name and source address. source() maps a catalogue id to its catalogue
 * entry and builds a custom source for an id of the custom- form. For every other id it gives
 * nothing. toJSON and fromJSON round-trip the record, and they throw on a missing or mistyped
 * field or a date that is not finite.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/policy/InstalledBlocklist.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;

TEST(InstalledBlocklist, CatalogueIdsShowTheCatalogueEntry) {
    const InstalledBlocklist list("pomvel-light", 90312, 787000000, "My name",
                                  "https://example.com/list.txt");
    EXPECT_EQ(list.source(), BlocklistSource::source("pomvel-light"));
    // The catalogue's own name wins over the name stored with the record.
    EXPECT_EQ(list.source()->name, "Pomvel Light");
}

TEST(InstalledBlocklist, CustomIdsShowACustomSource) {
    const InstalledBlocklist named("custom-k3x9", 12, 787000000, "Work list",
                                   "https://lists.example.com/a.txt");
    const auto source = named.source();
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->id, "custom-k3x9");
    EXPECT_EQ(source->name, "Work list");
    EXPECT_EQ(source->category, BlocklistCategory::custom);
    EXPECT_EQ(source->url, "https://lists.example.com/a.txt");
    // The homepage falls back to the source address when that address parses.
    EXPECT_EQ(source->homepage, "https://lists.example.com/a.txt");
    // The source reports 0 approximate domains even though the record counts 12; the installed
    // count is not carried over.
    EXPECT_EQ(source->approximateDomains, 0);
    EXPECT_FALSE(source->project.has_value());
    EXPECT_FALSE(source->license.has_value());

    // Only an absent name falls back to the id.
    EXPECT_EQ(InstalledBlocklist("custom-k3x9", 0, 0, std::nullopt, std::nullopt).source()->name,
              "custom-k3x9");
    // An empty name is kept as given rather than replaced by the id.
    EXPECT_EQ(InstalledBlocklist("custom-k3x9", 0, 0, "", std::nullopt).source()->name, "");
}

TEST(InstalledBlocklist, AnAddressThatDoesNotParseLeavesTheSourceWithoutOne) {
    // Each of these leaves both url and homepage absent while the source itself still exists.
    for (const std::string& address : std::vector<std::string>{
             std::string("not an address"),
             std::string("lists.example.com/a.txt"),  // no scheme
             std::string("https://"),                 // no host
             std::string(""),
             std::string("https://example.com/a b.txt"),
             std::string("https://example.com\0.evil/a.txt", 31),
         }) {
        const auto source = InstalledBlocklist("custom-k3x9", 1, 0, "List", address).source();
        ASSERT_TRUE(source.has_value()) << address;
        EXPECT_FALSE(source->url.has_value()) << address;
        EXPECT_FALSE(source->homepage.has_value()) << address;
    }
}

TEST(InstalledBlocklist, OtherIdsHaveNoSource) {
    // Refused ids: empty, a catalogue-like id with a capital, custom- with nothing after it, a
    // custom suffix with capitals or an underscore, and a path.
    for (const char* id : {"", "Pomvel-light", "custom-", "custom-ABC", "custom-a_b", "lists/../rules"}) {
        EXPECT_FALSE(InstalledBlocklist(id, 1, 0, "List", "https://example.com").source().has_value()) << id;
    }
}

TEST(InstalledBlocklist, JSONLeavesOutAbsentNamesAndReadsBackEqual) {
    const InstalledBlocklist catalogued("pomvel-threats", 186000, 787654321.5, std::nullopt, std::nullopt);
    const json written = catalogued.toJSON();
    // An absent name and sourceURL are left out rather than written as null.
    EXPECT_EQ(written, json::parse(R"({"id":"pomvel-threats","domainCount":186000,"updated":787654321.5})"));
    EXPECT_EQ(InstalledBlocklist::fromJSON(written), catalogued);

    const InstalledBlocklist custom("custom-z", 3, 1.0, "Mine", "https://example.com/x");
    EXPECT_EQ(InstalledBlocklist::fromJSON(json::parse(custom.toJSON().dump())), custom);
    // Keys in field order.
    EXPECT_EQ(
        custom.toJSON().dump(),
        R"({"id":"custom-z","domainCount":3,"updated":1.0,"name":"Mine","sourceURL":"https://example.com/x"})");

    // Reading is more lenient than writing: a whole-valued double count, an integer date, explicit
    // nulls and an unknown key are all accepted.
    const auto read = InstalledBlocklist::fromJSON(json::parse(
        R"({"id":"custom-z","domainCount":3.0,"updated":5,"name":null,"sourceURL":null,"other":[1]})"));
    EXPECT_EQ(read, InstalledBlocklist("custom-z", 3, 5, std::nullopt, std::nullopt));
}

TEST(InstalledBlocklist, WritingRefusesADateThatIsNotFinite) {
    // Written as null, the record could not be read back at all.
    for (Date updated : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(InstalledBlocklist("custom-z", 3, updated, std::nullopt, std::nullopt).toJSON(),
                     EncodingError);
    }
}

TEST(InstalledBlocklist, MalformedJSONFailsToRead) {
    // Each document lacks a required key, gives a field the wrong type, has a fractional count or
    // a date as text, or is not an object.
    for (const char* document : {
             R"({"domainCount":1,"updated":0})",
             R"({"id":"custom-z","updated":0})",
             R"({"id":"custom-z","domainCount":1})",
             R"({"id":7,"domainCount":1,"updated":0})",
             R"({"id":"custom-z","domainCount":"1","updated":0})",
             R"({"id":"custom-z","domainCount":1.5,"updated":0})",
             R"({"id":"custom-z","domainCount":1,"updated":"2024-01-01T00:00:00Z"})",
             R"({"id":"custom-z","domainCount":1,"updated":0,"name":3})",
             R"({"id":"custom-z","domainCount":1,"updated":0,"sourceURL":{}})",
             "[]",
         }) {
        EXPECT_THROW(InstalledBlocklist::fromJSON(json::parse(document)), DecodingError) << document;
    }
}

}  // namespace
}  // namespace tovrin
