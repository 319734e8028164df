/*
 * Checks the JSON form of the two kinds of insight, new domains for an app and a change of an
 * app's signer, along with their ids and equality. Reading accepts keys in any order and ignores
 * extra keys beside the one case. It refuses a missing key, a wrong type or a fractional total,
 * each with its own DecodingError kind. Writing refuses a date that is not finite.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/Insight.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Signer = AppIdentity::Signer;

// A new-domains insight with every field set, including a fractional date, which the tests share
// as their reference value.
const Insight newDomains{Insight::NewDomains{.app = AppIdentity(Signer::team("ABCDE12345"), "com.example.mail"),
                                             .domains = {"a.example", "b.example"},
                                             .total = 7,
                                             .sinceVersion = "2.0"},
                         740000000.5};
const Insight signerChanged{Insight::SignerChanged{.identifier = "com.example.mail",
                                                   .from = Signer::team("ABCDE12345"),
                                                   .to = Signer::apple()},
                            740000001};

// ordered_json keeps the key order of the expected text, so toJSON must write keys in that order.
// Whole-number dates are written with ".0". An absent sinceVersion leaves out its key. The id
// joins the kind with the app's storage key, or with the identifier and the new signer only.
TEST(Insight, JSONFormsAndIds) {
    const struct {
        const char* what;
        Insight insight;
        const char* json;
        const char* id;
    } cases[] = {
        {"new domains", newDomains,
         R"({"kind": {"newDomains": {"app": {"signer": {"team": {"_0": "ABCDE12345"}}, "identifier": "com.example.mail"},
             "domains": ["a.example", "b.example"], "total": 7, "sinceVersion": "2.0"}}, "date": 740000000.5})",
         "domains:team:ABCDE12345:com.example.mail"},
        {"new domains without a version",
         Insight{Insight::NewDomains{AppIdentity(Signer::unverified(), "/usr/bin/curl"), {"x.example"}, 1, std::nullopt}, 3},
         R"({"kind": {"newDomains": {"app": {"signer": {"unverified": {}}, "identifier": "/usr/bin/curl"},
             "domains": ["x.example"], "total": 1}}, "date": 3.0})",
         "domains:path:/usr/bin/curl"},
        {"to the platform's signer", signerChanged,
         R"({"kind": {"signerChanged": {"identifier": "com.example.mail", "from": {"team": {"_0": "ABCDE12345"}},
             "to": {"apple": {}}}}, "date": 740000001.0})",
         "signer:com.example.mail:apple:"},
        {"to a team", Insight{Insight::SignerChanged{"com.example.mail", Signer::apple(), Signer::team("ZZ9")}, 0},
         R"({"kind": {"signerChanged": {"identifier": "com.example.mail", "from": {"apple": {}},
             "to": {"team": {"_0": "ZZ9"}}}}, "date": 0.0})",
         "signer:com.example.mail:team:ZZ9:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.insight.toJSON().dump(), nlohmann::ordered_json::parse(c.json).dump()) << c.what;
        EXPECT_EQ(Insight::fromJSON(json::parse(c.json)), c.insight) << c.what;
        EXPECT_EQ(c.insight.id(), c.id) << c.what;
    }
    // Equality takes in every payload field and the date.
    Insight other = newDomains;
    std::get<Insight::NewDomains>(other.kind).sinceVersion.reset();
    EXPECT_NE(other, newDomains);
    other = newDomains;
    other.date += 1;
    EXPECT_NE(other, newDomains);
}

// The keys are shuffled at every level, and the integer date 740000001 reads as equal to the
// stored double. NaN and negative infinity make toJSON throw EncodingError.
TEST(Insight, ReadsKeysInAnyOrderAndWritesOnlyFiniteDates) {
    EXPECT_EQ(Insight::fromJSON(json::parse(R"({"date": 740000000.5, "kind": {"newDomains": {"sinceVersion": "2.0",
        "total": 7, "domains": ["a.example", "b.example"],
        "app": {"identifier": "com.example.mail", "signer": {"team": {"_0": "ABCDE12345"}}}}}})")),
              newDomains);
    EXPECT_EQ(Insight::fromJSON(json::parse(R"({"date": 740000001, "kind": {"signerChanged": {"to": {"apple": {}},
        "from": {"team": {"_0": "ABCDE12345"}}, "identifier": "com.example.mail"}}})")),
              signerChanged);
    for (const double date : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
        Insight insight = newDomains;
        insight.date = date;
        EXPECT_THROW(insight.toJSON(), EncodingError) << date;
    }
}

TEST(Insight, ReadingRefusesWhatIsNoInsight) {
    const json good = newDomains.toJSON();
    const json goodSigner = signerChanged.toJSON();
    // Returns a copy of the JSON with one key removed from the object at the given pointer,
    // leaving the shared good value intact.
    auto without = [](json value, const json::json_pointer& at, const std::string& key) {
        value[at].erase(key);
        return value;
    };
    const struct {
        const char* what;
        json value;
        DecodingError::Kind kind;
    } cases[] = {
        {"a kind with no key", json{{"kind", json::object()}, {"date", 1}}, DecodingError::Kind::typeMismatch},
        {"a kind with two cases", json{{"kind", {{"newDomains", good["kind"]["newDomains"]},
                                                 {"signerChanged", goodSigner["kind"]["signerChanged"]}}},
                                       {"date", 1}},
         DecodingError::Kind::typeMismatch},
        {"a kind that names no case", json{{"kind", {{"spike", json::object()}}}, {"date", 1}},
         DecodingError::Kind::typeMismatch},
        {"no date", without(good, json::json_pointer(""), "date"), DecodingError::Kind::keyNotFound},
        {"no kind", without(good, json::json_pointer(""), "kind"), DecodingError::Kind::keyNotFound},
        {"no app", without(good, json::json_pointer("/kind/newDomains"), "app"), DecodingError::Kind::keyNotFound},
        {"no domains", without(good, json::json_pointer("/kind/newDomains"), "domains"), DecodingError::Kind::keyNotFound},
        {"no total", without(good, json::json_pointer("/kind/newDomains"), "total"), DecodingError::Kind::keyNotFound},
        {"no identifier", without(goodSigner, json::json_pointer("/kind/signerChanged"), "identifier"),
         DecodingError::Kind::keyNotFound},
        {"no new signer", without(goodSigner, json::json_pointer("/kind/signerChanged"), "to"),
         DecodingError::Kind::keyNotFound},
        {"a domain that is no text", json::parse(R"({"kind": {"newDomains": {"app": {"signer": {"apple": {}},
             "identifier": "x"}, "domains": [1], "total": 1}}, "date": 1})"), DecodingError::Kind::typeMismatch},
        {"a fractional total", json::parse(R"({"kind": {"newDomains": {"app": {"signer": {"apple": {}},
             "identifier": "x"}, "domains": [], "total": 1.5}}, "date": 1})"), DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            Insight::fromJSON(c.value);
            ADD_FAILURE() << c.what << " was read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
        }
    }
    // The error for a kind with no key also carries this fixed description.
    try {
        Insight::fromJSON(cases[0].value);
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
    }
    // Other keys beside one case are ignored, and so is a missing version.
    json extra = good;
    extra["kind"]["note"] = "ignored";
    extra["kind"]["newDomains"].erase("sinceVersion");
    Insight expected = newDomains;
    std::get<Insight::NewDomains>(expected.kind).sinceVersion.reset();
    // The extra "note" key under kind is skipped, and the missing sinceVersion reads as empty, so
    // the result equals newDomains without a version.
    EXPECT_EQ(Insight::fromJSON(extra), expected);
}

}  // namespace
}  // namespace tovrin
