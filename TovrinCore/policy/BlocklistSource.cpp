/*
 * Builds the catalogue of public blocklists once and answers lookups and id checks against it.
 * catalog() holds a function-local static made by makeCatalog, so every caller sees the same
 * entries in the same order, and source and isValidID search those entries by exact id. Custom
 * lists get ids from CustomListID over a random 64-bit number. isCustomID accepts only the custom
 * prefix followed by a short lower-case alphanumeric suffix, and fromCustomID requires that form
 * before it builds a source.
 */
#include "TovrinCore/policy/BlocklistSource.h"

#include "TovrinCore/values/CustomListID.h"
#include "TovrinCore/values/RandomBytes.h"

namespace tovrin {

namespace {

// Where the public lists and their projects live. Packagers who mirror the lists change them
// here, and only here.
struct CatalogAddresses {
    static constexpr std::string_view pomvelHomepage = "https://pomvel.example/";
    static constexpr std::string_view veskHomepage = "https://vesk.example/";
    static constexpr std::string_view pomvelLight = "https://lists.pomvel.example/domains/light.txt";
    static constexpr std::string_view pomvelPro = "https://lists.pomvel.example/domains/pro.txt";
    static constexpr std::string_view veskSmall = "https://vesk.example/lists/small-domains.txt";
    static constexpr std::string_view pomvelApple = "https://lists.pomvel.example/domains/native.apple.txt";
    static constexpr std::string_view pomvelMicrosoft =
        "https://lists.pomvel.example/domains/native.microsoft.txt";
    static constexpr std::string_view pomvelThreats = "https://lists.pomvel.example/domains/tif.mini.txt";
};

// Upper bound on the suffix length; a 64-bit number needs at most 13 base-36 digits, so every made
// id fits.
constexpr size_t maxCustomSuffix = 16;

// Copies the url and homepage views into owned strings and gives every catalogue entry the same
// license identifier.
BlocklistSource entry(std::string id, std::string name, BlocklistCategory category, std::string_view url,
                      std::string_view homepage, int64_t approximateDomains, std::string project) {
    return BlocklistSource{std::move(id),      std::move(name),       category,
                           std::string(url),   std::string(homepage), approximateDomains,
                           std::move(project), std::string("GPL-3.0")};
}

// The order of this list is the display order; the approximate domain counts are used only for
// display.
std::vector<BlocklistSource> makeCatalog() {
    using A = CatalogAddresses;
    const std::string pomvel = "Pomvel DNS Blocklists";
    return {
        entry("pomvel-light", "Pomvel Light", BlocklistCategory::adsAndTrackers, A::pomvelLight,
              A::pomvelHomepage, 90000, pomvel),
        entry("pomvel-pro", "Pomvel Pro", BlocklistCategory::adsAndTrackers, A::pomvelPro, A::pomvelHomepage,
              228000, pomvel),
        entry("vesk-small", "Vesk Small", BlocklistCategory::adsAndTrackers, A::veskSmall, A::veskHomepage,
              63000, "Vesk Blocklist"),
        entry("pomvel-apple", "Apple telemetry (Pomvel)", BlocklistCategory::telemetry, A::pomvelApple,
              A::pomvelHomepage, 100, pomvel),
        entry("pomvel-microsoft", "Microsoft telemetry (Pomvel)", BlocklistCategory::telemetry,
              A::pomvelMicrosoft, A::pomvelHomepage, 400, pomvel),
        entry("pomvel-threats", "Malware and phishing (Pomvel TIF Mini)", BlocklistCategory::security,
              A::pomvelThreats, A::pomvelHomepage, 186000, pomvel),
    };
}

}  // namespace

const std::vector<BlocklistSource>& BlocklistSource::catalog() {
    // A function-local static is initialised once, on the first call, and the initialisation is
    // thread-safe under C++11 and later.
    static const std::vector<BlocklistSource> catalog = makeCatalog();
    return catalog;
}

std::optional<BlocklistSource> BlocklistSource::source(std::string_view id) {
    for (const auto& entry : catalog()) {
        // Returns a copy of the entry, so callers cannot change the catalogue.
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

std::string BlocklistSource::makeCustomID() {
    return CustomListID::from(RandomBytes::uint64());
}

bool BlocklistSource::isCustomID(std::string_view id) {
    // For example, "custom-a1z9" passes, while "custom-" fails on its empty suffix and "custom-A1"
    // fails on its upper-case letter.
    if (!id.starts_with(CustomListID::prefix)) return false;
    const std::string_view rest = id.substr(CustomListID::prefix.size());
    if (rest.empty() || rest.size() > maxCustomSuffix) return false;
    for (char c : rest) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool BlocklistSource::isValidID(std::string_view id) {
    for (const auto& entry : catalog()) {
        if (entry.id == id) return true;
    }
    // Catalogue ids are checked first; an id of the custom form is accepted whether or not any
    // stored list uses it.
    return isCustomID(id);
}

std::optional<BlocklistSource> BlocklistSource::fromCustomID(std::string customID, std::string name,
                                                             std::optional<std::string> url) {
    // An id not of the custom form yields no source, so a file name is never built from it.
    if (!isCustomID(customID)) return std::nullopt;
    BlocklistSource source;
    source.id = std::move(customID);
    source.name = std::move(name);
    source.category = BlocklistCategory::custom;
    // homepage is copied from url before url is moved from; swapping these two lines would leave
    // homepage holding a moved-from string.
    source.homepage = url;
    source.url = std::move(url);
    return source;
}

}  // namespace tovrin
