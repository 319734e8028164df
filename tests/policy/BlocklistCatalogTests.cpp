/*
 * Checks the built-in blocklist catalog and the identifiers around it. BlocklistCategories maps
 * each category to a case-sensitive raw string and back, and to and from JSON, throwing
 * DecodingError on JSON it cannot read. BlocklistSource::catalog returns one static vector of
 * built-in entries in a fixed order, and source finds an entry by exact id. Custom ids are made by
 * makeCustomID, checked by isCustomID and isValidID, and turned into entries by fromCustomID.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/policy/BlocklistCategory.h"
#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinCore/values/DecodingError.h"

namespace tovrin {
namespace {

TEST(BlocklistCategory, RawValuesAndJSON) {
    std::vector<std::string> raw;
    // The order of allCases fixes the order of the raw values expected below.
    for (auto category : BlocklistCategories::allCases)
        raw.emplace_back(BlocklistCategories::rawValue(category));
    EXPECT_EQ(raw, (std::vector<std::string>{"adsAndTrackers", "telemetry", "security", "custom"}));
    for (auto category : BlocklistCategories::allCases) {
        EXPECT_EQ(BlocklistCategories::fromRawValue(BlocklistCategories::rawValue(category)), category);
        EXPECT_EQ(BlocklistCategories::fromJSON(BlocklistCategories::toJSON(category)), category);
    }
    EXPECT_EQ(BlocklistCategories::toJSON(BlocklistCategory::adsAndTrackers),
              nlohmann::json("adsAndTrackers"));
    // Raw values must match whole and with the same case: a different case, a prefix and an empty
    // string are all refused.
    for (const char* bad : {"AdsAndTrackers", "ads", "", "Custom"}) {
        EXPECT_EQ(BlocklistCategories::fromRawValue(bad), std::nullopt) << bad;
    }
    // fromRawValue reports unknown text as nullopt, while fromJSON throws for an unknown string
    // and for a value that is not a string.
    EXPECT_THROW(BlocklistCategories::fromJSON("Telemetry"), DecodingError);
    EXPECT_THROW(BlocklistCategories::fromJSON(2), DecodingError);
}

TEST(BlocklistSource, Catalog) {
    struct Row {
        const char* id;
        const char* name;
        BlocklistCategory category;
        int64_t approximateDomains;
        const char* project;
    };
    // The rows follow catalog order, and the loop below pairs them with entries by position.
    const std::vector<Row> rows = {
        {"pomvel-light", "Pomvel Light", BlocklistCategory::adsAndTrackers, 90000, "Pomvel DNS Blocklists"},
        {"pomvel-pro", "Pomvel Pro", BlocklistCategory::adsAndTrackers, 228000, "Pomvel DNS Blocklists"},
        {"vesk-small", "Vesk Small", BlocklistCategory::adsAndTrackers, 63000, "Vesk Blocklist"},
        {"pomvel-apple", "Apple telemetry (Pomvel)", BlocklistCategory::telemetry, 100,
         "Pomvel DNS Blocklists"},
        {"pomvel-microsoft", "Microsoft telemetry (Pomvel)", BlocklistCategory::telemetry, 400,
         "Pomvel DNS Blocklists"},
        {"pomvel-threats", "Malware and phishing (Pomvel TIF Mini)", BlocklistCategory::security, 186000,
         "Pomvel DNS Blocklists"},
    };
    const auto& catalog = BlocklistSource::catalog();
    ASSERT_EQ(catalog.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& entry = catalog[i];
        EXPECT_EQ(entry.id, rows[i].id);
        EXPECT_EQ(entry.name, rows[i].name);
        EXPECT_EQ(entry.category, rows[i].category);
        EXPECT_EQ(entry.approximateDomains, rows[i].approximateDomains);
        EXPECT_EQ(entry.project, rows[i].project);
        EXPECT_EQ(entry.license, "GPL-3.0");
        // Every built-in entry has both url and homepage; the lines below dereference them.
        ASSERT_TRUE(entry.url && entry.homepage);
        EXPECT_TRUE(entry.url->starts_with("https://")) << *entry.url;
        EXPECT_TRUE(entry.homepage->starts_with("https://")) << *entry.homepage;
        // source(id) finds each entry again, and every built-in id is valid but not custom.
        EXPECT_EQ(BlocklistSource::source(entry.id), entry);
        EXPECT_TRUE(BlocklistSource::isValidID(entry.id));
        EXPECT_FALSE(BlocklistSource::isCustomID(entry.id));
    }
    // The Pomvel lists share their project's page; the lists themselves differ.
    EXPECT_EQ(catalog[0].homepage, catalog[5].homepage);
    EXPECT_NE(catalog[0].homepage, catalog[2].homepage);
    EXPECT_NE(catalog[0].url, catalog[1].url);
    // catalog() hands back the same object on every call, so references to it stay valid.
    EXPECT_EQ(&BlocklistSource::catalog(), &catalog);
}

TEST(BlocklistSource, LookupIsExact) {
    // Lookup folds no case and trims no spaces.
    EXPECT_EQ(BlocklistSource::source("Pomvel-light"), std::nullopt);
    EXPECT_EQ(BlocklistSource::source(""), std::nullopt);
    EXPECT_EQ(BlocklistSource::source("pomvel-light "), std::nullopt);
}

TEST(BlocklistSource, CustomIDs) {
    // After the custom- prefix, 1 to 16 lowercase letters or digits are accepted; the last case
    // has 16 z's.
    for (const char* id : {"custom-0", "custom-abc123", "custom-zzzzzzzzzzzzzzzz"}) {
        EXPECT_TRUE(BlocklistSource::isCustomID(id)) << id;
        EXPECT_TRUE(BlocklistSource::isValidID(id)) << id;
    }
    // A 17-character suffix, uppercase, hyphens, underscores, dots, path steps, a built-in id, an
    // empty string and the bare prefix are all refused.
    for (const char* id : {"custom-", "custom-zzzzzzzzzzzzzzzzz", "custom-Abc", "custom-a-b", "custom-a_b",
                           "custom-a.b", "custom-../x", "Custom-abc", "pomvel-light", "", "custom"}) {
        EXPECT_FALSE(BlocklistSource::isCustomID(id)) << id;
    }
    // Each of these is neither a catalog id nor a well-formed custom id, and all are refused.
    for (const char* id : {"", "lists", "../rules", "custom-", "POMVEL-LIGHT", "custom-a/b"}) {
        EXPECT_FALSE(BlocklistSource::isValidID(id)) << id;
    }
    // 200 generated ids are each checked for format: at most 13 characters after the prefix, and
    // no leading zero unless the suffix is a single character.
    for (int i = 0; i < 200; ++i) {
        const std::string id = BlocklistSource::makeCustomID();
        EXPECT_TRUE(BlocklistSource::isCustomID(id)) << id;
        EXPECT_LE(id.size(), std::string("custom-").size() + 13);
        EXPECT_TRUE(id.size() == 8 || id[7] != '0') << id;  // no leading zeros
    }
    // Two ids made one after the other differ.
    EXPECT_NE(BlocklistSource::makeCustomID(), BlocklistSource::makeCustomID());
}

TEST(BlocklistSource, CustomSource) {
    // When a URL is given, the custom entry uses it as its homepage too; the category is custom,
    // approximateDomains is 0 and project and license are empty.
    const auto source =
        BlocklistSource::fromCustomID("custom-1a", "My list", "https://lists.example/mine.txt");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->id, "custom-1a");
    EXPECT_EQ(source->name, "My list");
    EXPECT_EQ(source->category, BlocklistCategory::custom);
    EXPECT_EQ(source->url, "https://lists.example/mine.txt");
    EXPECT_EQ(source->homepage, "https://lists.example/mine.txt");
    EXPECT_EQ(source->approximateDomains, 0);
    EXPECT_EQ(source->project, std::nullopt);
    EXPECT_EQ(source->license, std::nullopt);

    const auto noURL = BlocklistSource::fromCustomID("custom-1a", "My list", std::nullopt);
    ASSERT_TRUE(noURL);
    EXPECT_EQ(noURL->url, std::nullopt);
    EXPECT_EQ(noURL->homepage, std::nullopt);

    // A built-in id, or an id with an uppercase letter, is not a custom id, so no entry is made.
    EXPECT_EQ(BlocklistSource::fromCustomID("pomvel-light", "x", std::nullopt), std::nullopt);
    EXPECT_EQ(BlocklistSource::fromCustomID("custom-A", "x", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovrin
