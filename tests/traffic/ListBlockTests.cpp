/*
 * Checks ListBlockLog, which numbers blocklist hits as they are noted and answers those after a
 * given number for a viewer, and ListBlock's JSON form. Each scenario notes its hits in order into
 * a fresh log, then compares the sequences, and sometimes hosts, returned by after(after, viewer).
 * The cases expect hits of one owner, app, list and site within 600 s to collapse into the first,
 * taking no number. They also expect at most 200 kept hits, with the oldest dropped and no
 * renumbering. The JSON test pins key order, absent or null apps and the inputs decoding must
 * reject.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TovrinCore/traffic/ListBlock.h"
#include "TovrinCore/traffic/ListBlockLog.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/EncodingError.h"

namespace tovrin {
namespace {

using json = nlohmann::json;
using Signer = AppIdentity::Signer;

// Two apps that differ in signer kind and identifier, so the app cases can tell them apart.
const AppIdentity safari(Signer::apple(), "com.apple.Safari");
const AppIdentity mail(Signer::team("ABCDE12345"), "com.example.mail");

// The five arguments of ListBlockLog::note, held so a case can list its hits as data.
struct Hit {
    uint32_t owner;
    std::optional<AppIdentity> app;
    std::string host;
    std::string list;
    Date at;
};

// Defaults let a case spell out only what differs: Safari, owner 0 and list "pomvel-light".
Hit hit(std::string host, Date at, std::optional<AppIdentity> app = safari, uint32_t owner = 0,
        std::string list = "pomvel-light") {
    return Hit{owner, std::move(app), std::move(host), std::move(list), at};
}

// Distinct sites, one second apart: none collapses.
std::vector<Hit> distinctHits(int count) {
    std::vector<Hit> hits;
    // Dates are 0 to count - 1 and each host has its own site, so nothing collapses and hit i + 1
    // gets sequence i + 1.
    for (int i = 0; i < count; ++i) hits.push_back(hit("ads.site" + std::to_string(i) + ".com", i));
    return hits;
}

// Takes `a` by value so the caller's vector is left alone and the appended copy is returned.
std::vector<Hit> join(std::vector<Hit> a, const std::vector<Hit>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ListBlockLog, Scenarios) {
    // One site and app at three owners, 0, 501 and 502, so the viewer cases can pick them out by
    // sequence 1, 2 and 3.
    const std::vector<Hit> ofOwners = {hit("a.ads.com", 0, safari, 0), hit("a.ads.com", 1, safari, 501),
                                       hit("a.ads.com", 2, safari, 502)};
    const std::vector<Hit> seven = distinctHits(7);
    std::vector<int64_t> from2To201;
    // With 201 distinct hits, number 1 is dropped and 2 to 201 remain.
    for (int64_t n = 2; n <= 201; ++n) from2To201.push_back(n);
    // A 202nd kept hit drops number 2 as well, leaving 3 to 202.
    std::vector<int64_t> from3To202(from2To201.begin() + 1, from2To201.end());
    from3To202.push_back(202);

    // After 0 and no viewer are the defaults. Collapse is one-sided in time: a new hit at 10 joins
    // a held one at 1000, while 700 - 100 = 600 is already outside the window. In the last case,
    // ads.site0.com at 250 would collapse into hit 1, but hit 1 has been dropped, so it is kept as
    // 202.
    const struct {
        const char* name;
        std::vector<Hit> hits;
        std::vector<int64_t> kept;  // sequences answered for `after` and `viewer`
        std::vector<std::string> hosts = {};  // the kept hits' hosts, when the case says which
        int64_t after = 0;
        std::optional<uint32_t> viewer = std::nullopt;
    } cases[] = {
        {"two hosts of one site within 600 s keep the first",
         {hit("a.ads.com", 100), hit("b.ads.com", 699.5)}, {1}, {"a.ads.com"}},
        {"a hit 600 s after the kept one is kept", {hit("a.ads.com", 100), hit("b.ads.com", 700)}, {1, 2},
         {"a.ads.com", "b.ads.com"}},
        {"a held hit dated after the new one collapses it", {hit("a.ads.com", 1000), hit("a.ads.com", 10)}, {1}},
        {"two apps are kept apart", {hit("a.ads.com", 0, safari), hit("a.ads.com", 1, mail)}, {1, 2}},
        {"two owners are kept apart", {hit("a.ads.com", 0, safari, 0), hit("a.ads.com", 1, safari, 501)}, {1, 2}},
        {"two lists are kept apart",
         {hit("a.ads.com", 0, safari, 0, "pomvel-light"), hit("a.ads.com", 1, safari, 0, "custom-1")},
         {1, 2}},
        {"two sites are kept apart", {hit("a.ads.com", 0), hit("a.track.com", 1)}, {1, 2}},
        {"a site under a country's second level", {hit("a.shop.co.uk", 0), hit("b.shop.co.uk", 1), hit("a.other.co.uk", 2)},
         {1, 2}, {"a.shop.co.uk", "a.other.co.uk"}},
        {"no app collapses only with no app",
         {hit("a.ads.com", 0, std::nullopt), hit("a.ads.com", 1, safari), hit("b.ads.com", 2, std::nullopt)},
         {1, 2}},
        {"a collapsed hit uses no number", {hit("a.ads.com", 0), hit("b.ads.com", 10), hit("x.track.com", 20)},
         {1, 2}, {"a.ads.com", "x.track.com"}},
        {"the 201st kept hit removes the oldest, without renumbering", distinctHits(201), from2To201},
        {"after 0 answers every hit", seven, {1, 2, 3, 4, 5, 6, 7}},
        {"after the newest number answers nothing", seven, {}, {}, 7},
        {"a number from before a restart answers only the hits above it", seven, {6, 7}, {}, 5},
        {"no viewer sees every owner", ofOwners, {1, 2, 3}},
        {"an account sees the system's hits and its own", ofOwners, {1, 2}, {}, 0, 501},
        {"root sees the system's hits only", ofOwners, {1}, {}, 0, 0},
        {"a reserved id sees the system's hits only", ofOwners, {1}, {}, 0, 0xFFFFFF00u},
        {"a hit whose earlier one was removed is kept again", join(distinctHits(201), {hit("ads.site0.com", 250)}),
         from3To202},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListBlockLog log;
        // Notes go in list order, since whether a hit collapses depends on what the log holds when
        // it arrives.
        for (const Hit& h : c.hits) log.note(h.owner, h.app, h.host, h.list, h.at);
        const std::vector<ListBlock> blocks = log.after(c.after, c.viewer);
        std::vector<int64_t> sequences;
        std::vector<std::string> hosts;
        for (const ListBlock& block : blocks) {
            sequences.push_back(block.sequence);
            hosts.push_back(block.host);
        }
        EXPECT_EQ(sequences, c.kept);
        // An empty host list means the case checks only sequences.
        if (!c.hosts.empty()) {
            EXPECT_EQ(hosts, c.hosts);
        }
    }
}

// Owner, app, an address-like host text, list and fractional date come back unchanged, and the
// first hit is numbered 1.
TEST(ListBlockLog, KeepsWhatTheHitSaid) {
    ListBlockLog log;
    log.note(501, mail, "10.1.2.3", "custom-7", 1234.5);
    EXPECT_EQ(log.after(0, std::nullopt),
              (std::vector<ListBlock>{ListBlock{1, mail, "10.1.2.3", "custom-7", 1234.5}}));
}

TEST(ListBlock, JSON) {
    const ListBlock block{42, mail, "ads.example.com", "pomvel-light", 740000000.5};
    // Compared through ordered_json dumps, so toJSON's key order is checked too: sequence, app,
    // host, list, date. A team signer nests as {"team":{"_0":...}}.
    EXPECT_EQ(block.toJSON().dump(), nlohmann::ordered_json::parse(R"({"sequence":42,"app":{"signer":{"team":{"_0":"ABCDE12345"}},
        "identifier":"com.example.mail"},"host":"ads.example.com","list":"pomvel-light","date":740000000.5})")
                                         .dump());
    EXPECT_EQ(ListBlock::fromJSON(json::parse(R"({"date":740000000.5,"list":"pomvel-light","host":"ads.example.com",
        "app":{"identifier":"com.example.mail","signer":{"team":{"_0":"ABCDE12345"}}},"sequence":42})")),
              block)
        << "keys in any order";
    // NaN and infinite dates have no JSON number form, so encoding must throw EncodingError.
    for (const double date : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW((ListBlock{1, mail, "a.example", "custom-1", date}.toJSON()), EncodingError) << date;
    }
    EXPECT_EQ(ListBlock::fromJSON(json::parse(block.toJSON().dump())), block);

    // A block with no app and a negative date, for the optional and signed paths.
    const ListBlock bare{1, std::nullopt, "?", "custom-1", -3};
    // A missing app is left out of the object rather than written as null.
    EXPECT_FALSE(bare.toJSON().contains("app"));
    // Unknown keys such as "extra" are ignored when decoding.
    EXPECT_EQ(ListBlock::fromJSON(json::parse(R"({"sequence":1,"host":"?","list":"custom-1","date":-3,"extra":[1]})")),
              bare);
    // An explicit null app decodes the same as a missing one.
    EXPECT_EQ(ListBlock::fromJSON(json::parse(R"({"sequence":1,"app":null,"host":"?","list":"custom-1","date":-3})")),
              bare);

    // Each text must be rejected: no sequence, a fractional sequence, no host, no list, no date, a
    // string date, an empty app object, and an array instead of an object.
    for (const char* text : {R"({"host":"?","list":"l","date":0})", R"({"sequence":1.5,"host":"?","list":"l","date":0})",
                             R"({"sequence":1,"list":"l","date":0})", R"({"sequence":1,"host":"?","date":0})",
                             R"({"sequence":1,"host":"?","list":"l"})", R"({"sequence":1,"host":"?","list":"l","date":"0"})",
                             R"({"sequence":1,"host":"?","list":"l","date":0,"app":{}})", R"([1])"})
        EXPECT_THROW(ListBlock::fromJSON(json::parse(text)), DecodingError) << text;
}

}  // namespace
}  // namespace tovrin
