#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinFilter/BlocklistStorage.h"
#include "tests/filter/FilterStorageFixture.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using Result = BlocklistStorage::SaveResult;
using IDs = std::vector<std::string>;

class BlocklistStorageTests : public FilterStorageFixture {
  protected:
    BlocklistStorage storage{support, log.lifecycleLogger};
    fs::path lists = root / "lists";
};

TEST_F(BlocklistStorageTests, ASavedListIsStoredNormalisedOneDomainPerLineAndLoadsBack) {
    const auto hosts = contentsOf(fs::path(TOVRIN_TEST_DATA_DIR) / "blocklists/hosts.txt");
    const Result result = storage.save("pomvel-light", "ignored for catalogue lists", "https://x.example/", hosts);
    ASSERT_EQ(result.kind, Result::Kind::saved);
    const std::string stored = contentsOf(lists / "pomvel-light.txt");
    EXPECT_FALSE(stored.ends_with("\n"));
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n') + 1, result.domainCount);
    EXPECT_EQ(namesIn(lists), (IDs{"pomvel-light.txt"}));  // no details for a catalogue list

    const auto loaded = storage.load("pomvel-light");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->first.id, "pomvel-light");
    EXPECT_EQ(static_cast<int64_t>(loaded->first.domains.size()), result.domainCount);
    EXPECT_EQ(loaded->second.domainCount, result.domainCount);
    EXPECT_EQ(loaded->second.name, std::nullopt);
    EXPECT_EQ(loaded->second.sourceURL, std::nullopt);
}

// An empty file has no bytes to map: it loads as a list of no names, as any other file that reads.
TEST_F(BlocklistStorageTests, AnEmptyListFileLoadsWithNoNames) {
    put(lists / "custom-a.txt", "");
    const auto loaded = storage.load("custom-a");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->first.domains.empty());
    EXPECT_EQ(loaded->second.domainCount, 0);
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(BlocklistStorageTests, TheDateOfAListIsItsFilesModificationTime) {
    ASSERT_EQ(storage.save("vesk-small", "", "", "ads.example").kind, Result::Kind::saved);
    const timespec times[2] = {{978393600, 0}, {978393600, 0}};  // 2001-01-02 00:00:00 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, (lists / "vesk-small.txt").c_str(), times, 0), 0);
    EXPECT_EQ(storage.load("vesk-small")->second.updated, 86400.0);
    files.fail(Operation::modificationDate, std::errc::permission_denied);
    EXPECT_EQ(storage.load("vesk-small")->second.updated, ReferenceDate::distantPast);
}

TEST_F(BlocklistStorageTests, ACustomListKeepsItsNameCutTo100CharactersAndItsAddress) {
    // 150 user-perceived characters, each an "e" with a combining acute accent (3 bytes).
    std::string name;
    for (int i = 0; i < 150; ++i) name += "e\u0301";
    ASSERT_EQ(storage.save("custom-abc1", name, "https://lists.example/mine.txt", "a.example\nb.example").kind,
              Result::Kind::saved);
    const auto details = nlohmann::json::parse(contentsOf(lists / "custom-abc1.json"));
    EXPECT_EQ(details, (nlohmann::json{{"name", name.substr(0, 300)}, {"url", "https://lists.example/mine.txt"}}));
    const auto loaded = storage.load("custom-abc1");
    EXPECT_EQ(loaded->second.name, name.substr(0, 300));
    EXPECT_EQ(loaded->second.sourceURL, "https://lists.example/mine.txt");
    EXPECT_EQ(loaded->second.domainCount, 2);
}

TEST_F(BlocklistStorageTests, AddressesAreStoredAndGivenBackWithoutCredentialsAndNeverLogged) {
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case cases[] = {
        {"https://alice:s3cr3t@lists.example/x.txt", "https://lists.example/x.txt"},
        {"https://alice@lists.example:8443/x.txt?k=v", "https://lists.example:8443/x.txt?k=v"},
        {"https://lists.example/x@y.txt", "https://lists.example/x@y.txt"},  // no secret: kept as given
        {"alice:s3cr3t@lists.example/x.txt", ""},                            // no scheme: not an address
        {"not an address", "not an address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(storage.save("custom-abc1", "Mine", c.given, "a.example").kind, Result::Kind::saved);
        EXPECT_EQ(nlohmann::json::parse(contentsOf(lists / "custom-abc1.json"))["url"], c.stored);
    }
    EXPECT_EQ(everythingStored().find("s3cr3t"), std::string::npos);

    // A details file of an earlier version that still holds a secret does not give it out.
    put(lists / "custom-abc1.json", R"({"name":"Old","url":"https://bob:hunter2@old.example/l.txt"})");
    EXPECT_EQ(storage.load("custom-abc1")->second.sourceURL, "https://old.example/l.txt");

    files.fail(Operation::write, std::errc::no_space_on_device);
    EXPECT_EQ(storage.save("custom-abc1", "Mine", "https://alice:s3cr3t@lists.example/x.txt", "a.example").kind,
              Result::Kind::notSaved);
    EXPECT_EQ(everythingLogged(), "blocklist could not be saved: No space left on device\n");
}

TEST_F(BlocklistStorageTests, InstalledListsAreCatalogueListsInCatalogueOrderThenCustomListsByID) {
    for (const char* name : {"custom-zz1b.txt", "vesk-small.txt", "custom-zz1a.txt", "pomvel-pro.txt",
                             // not installed lists: no valid id, or not a list file
                             "notes.txt", "Custom-abc.txt", "custom-ABC.txt", ".pomvel-pro.txt.abc123.tmp",
                             "pomvel-light.json", "custom-.txt", "custom-12345678901234567.txt"}) {
        put(lists / name, "a.example");
    }
    EXPECT_EQ(storage.installedIDs(), (IDs{"pomvel-pro", "vesk-small", "custom-zz1a", "custom-zz1b"}));
}

TEST_F(BlocklistStorageTests, AtMostEightListsAreInstalledAndAnInstalledOneCanAlwaysBeSavedAgain) {
    IDs eight;
    for (int i = 0; i < 8; ++i) eight.push_back("custom-list" + std::to_string(i));
    for (const auto& id : eight) ASSERT_EQ(storage.save(id, "", "", "a.example").kind, Result::Kind::saved);
    EXPECT_EQ(storage.save("pomvel-light", "", "", "a.example"), Result::limitReached());
    // The limit is tested before the text is read: even a text without domains gets it.
    EXPECT_EQ(storage.save("custom-list9", "", "", ""), Result::limitReached());
    EXPECT_EQ(storage.save("custom-list3", "", "", "b.example\nc.example"), Result::saved(2));
    EXPECT_EQ(storage.installedIDs(), eight);
    EXPECT_FALSE(fs::exists(lists / "pomvel-light.txt"));
}

TEST_F(BlocklistStorageTests, NineFilesPutThereByHandLoadAsTheFirstEight) {
    const IDs nine = {"pomvel-light", "pomvel-pro", "vesk-small", "custom-a", "custom-b",
                      "custom-c",     "custom-d",   "custom-e",   "custom-f"};
    for (const auto& id : nine) put(lists / (id + ".txt"), "a.example");
    const auto loaded = storage.loadAll();
    ASSERT_EQ(loaded.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(loaded[i].first.id, nine[i]);
}

TEST_F(BlocklistStorageTests, ListsThatDoNotLoadAreLeftOutWithoutGivingTheirPlaceToAnother) {
    const IDs nine = {"pomvel-light", "pomvel-pro", "vesk-small", "custom-a", "custom-b",
                      "custom-c",     "custom-d",   "custom-e",   "custom-f"};
    for (const auto& id : nine) put(lists / (id + ".txt"), "a.example");
    put(lists / "pomvel-pro.txt", "a.example\n\xff\xfe not text");
    put(lists / "notes.txt", "b.example");
    put(lists / "Custom-abc.txt", "b.example");
    const auto loaded = storage.loadAll();
    ASSERT_EQ(loaded.size(), 7u);
    EXPECT_EQ(loaded[1].first.id, "vesk-small");
    EXPECT_EQ(loaded.back().first.id, "custom-e");
    // None of them is left out in silence: each has its line, naming the file and the reason.
    const std::string notAnID = " not loaded: a list file is named after its id, a catalogue id or \"custom-\" and 1 to "
                                "16 of a-z and 0-9";
    // The ninth list keeps its place after the first eight installed lists, and its line says how
    // many lists loaded: the one that did not read leaves its place empty.
    EXPECT_EQ(sink.messages(),
              (std::vector<std::string>{
                  "Custom-abc.txt" + notAnID, "notes.txt" + notAnID,
                  "blocklist pomvel-pro.txt not loaded: line 2 is not UTF-8",
                  "blocklist custom-f.txt not loaded: only the first 8 installed lists load, and 7 of them loaded"}));
    for (const auto& entry : sink.entries()) EXPECT_EQ(entry.level, LogLevel::error);

    put(lists / "pomvel-pro.txt", "a.example");
    sink.clear();
    storage.loadAll();
    EXPECT_EQ(sink.messages().back(),
              "blocklist custom-f.txt not loaded: only the first 8 installed lists load, and 8 of them loaded");

    fs::remove(lists / "custom-f.txt");
    files.fail(Operation::readFile, std::errc::permission_denied, "custom-e.txt");
    sink.clear();
    storage.loadAll();
    EXPECT_EQ(sink.messages().back(), "blocklist custom-e.txt not loaded: Permission denied");
}

// Loading hands each list over before it reads the next file, so that a caller compiling them
// holds one list's names at a time: a file removed while the list before it is handed over is no
// longer read, and the order and the slots stay those of loadAll.
TEST_F(BlocklistStorageTests, EachListIsHandedOverBeforeTheNextFileIsRead) {
    const IDs nine = {"pomvel-light", "pomvel-pro", "vesk-small", "custom-a", "custom-b",
                      "custom-c",     "custom-d",   "custom-e",   "custom-f"};
    for (const auto& id : nine) put(lists / (id + ".txt"), "a.example");
    const IDs required = {"custom-c"};
    IDs taken;
    storage.loadEach(required, [&](BlocklistStorage::Loaded&& list) {
        EXPECT_EQ(list.first.id, list.second.id);
        taken.push_back(list.first.id);
        if (list.first.id == "pomvel-light") fs::remove(lists / "pomvel-pro.txt");
    });
    EXPECT_EQ(taken, (IDs{"custom-c", "pomvel-light", "vesk-small", "custom-a", "custom-b", "custom-d", "custom-e"}));
}

// A stop asked for while the lists load is seen before the next file is read: no list after it
// is read or handed over.
TEST_F(BlocklistStorageTests, AStopEndsTheLoadingBeforeTheNextFile) {
    const IDs three = {"custom-a", "custom-b", "custom-c"};
    for (const auto& id : three) put(lists / (id + ".txt"), "a.example");
    bool stop = false;
    IDs taken;
    storage.loadEach(
        {},
        [&](BlocklistStorage::Loaded&& list) {
            taken.push_back(list.first.id);
            if (list.first.id == "custom-b") stop = true;
        },
        [&] { return stop; });
    EXPECT_EQ(taken, (IDs{"custom-a", "custom-b"}));
    taken.clear();
    storage.loadEach({}, [&](BlocklistStorage::Loaded&& list) { taken.push_back(list.first.id); }, [] { return true; });
    EXPECT_TRUE(taken.empty());
}

TEST_F(BlocklistStorageTests, DetailsThatAreMissingOrMalformedOrEmptyGiveNoNameOrSource) {
    put(lists / "custom-a.txt", "a.example");
    for (const char* details : {"", "{\"name\":\"A\"}", "[1,2]", "{\"name\":\"A\",\"url\":7}"}) {
        put(lists / "custom-a.json", details);
        EXPECT_EQ(storage.load("custom-a")->second.name, std::nullopt) << details;
    }
    put(lists / "custom-a.json", R"({"name":"","url":""})");
    const auto loaded = storage.load("custom-a");
    EXPECT_EQ(loaded->second.name, "");  // an empty name stays a name
    EXPECT_EQ(loaded->second.sourceURL, std::nullopt);
}

TEST_F(BlocklistStorageTests, ATextWithoutDomainsIsNotSavedAndTouchesNothing) {
    ASSERT_EQ(storage.save("custom-a", "A", "https://a.example/", "a.example").kind, Result::Kind::saved);
    const std::string before = contentsOf(lists / "custom-a.txt");
    EXPECT_EQ(storage.save("custom-a", "B", "https://b.example/", "\n\n   \n# only a comment\n"), Result::notSaved());
    EXPECT_EQ(contentsOf(lists / "custom-a.txt"), before);
    EXPECT_EQ(nlohmann::json::parse(contentsOf(lists / "custom-a.json"))["name"], "A");
    EXPECT_EQ(storage.save("custom-new", "", "", ""), Result::notSaved());
    EXPECT_EQ(namesIn(lists), (IDs{"custom-a.json", "custom-a.txt"}));
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(BlocklistStorageTests, AListOfMoreThanAMillionDomainsKeepsItsFirstMillion) {
    std::string text;
    text.reserve(14 * 1000001);
    for (int i = 0; i <= 1000000; ++i) text += "d" + std::to_string(i) + ".example\n";
    EXPECT_EQ(storage.save("pomvel-pro", "", "", text), Result::saved(1000000));
    const std::string stored = contentsOf(lists / "pomvel-pro.txt");
    EXPECT_TRUE(stored.ends_with("\nd999999.example"));
}

TEST_F(BlocklistStorageTests, FailedWritesAreLoggedAndKeepWhatWasStored) {
    ASSERT_EQ(storage.save("custom-a", "A", "https://a.example/", "a.example").kind, Result::Kind::saved);
    files.fail(Operation::write, std::errc::no_space_on_device, "custom-a.txt");
    EXPECT_EQ(storage.save("custom-a", "B", "https://b.example/", "b.example"), Result::notSaved());
    EXPECT_EQ(contentsOf(lists / "custom-a.txt"), "a.example");
    EXPECT_EQ(nlohmann::json::parse(contentsOf(lists / "custom-a.json"))["name"], "A");

    // When only the details fail, the new text stays: it was already in place.
    files.heal();
    files.fail(Operation::write, std::errc::no_space_on_device, "custom-a.json");
    EXPECT_EQ(storage.save("custom-a", "B", "https://b.example/", "b.example"), Result::notSaved());
    EXPECT_EQ(contentsOf(lists / "custom-a.txt"), "b.example");
    EXPECT_EQ(nlohmann::json::parse(contentsOf(lists / "custom-a.json"))["name"], "A");

    // A name that is not text cannot be written as JSON.
    files.heal();
    EXPECT_EQ(storage.save("custom-a", "bad \xff name", "", "c.example"), Result::notSaved());

    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "blocklist could not be saved: No space left on device");
    EXPECT_EQ(entries[1].message, "blocklist could not be saved: No space left on device");
    EXPECT_TRUE(entries[2].message.starts_with("blocklist could not be saved: "));
    for (const auto& entry : entries) EXPECT_EQ(entry.level, LogLevel::error);
    EXPECT_EQ(namesIn(lists), (IDs{"custom-a.json", "custom-a.txt"}));
}

TEST_F(BlocklistStorageTests, RemovingDeletesBothFilesAndAnUnknownIDIsNoError) {
    ASSERT_EQ(storage.save("custom-a", "A", "", "a.example").kind, Result::Kind::saved);
    put(lists / "notes.txt", "kept");
    storage.remove("custom-never");
    storage.remove("../notes");
    storage.remove("custom-a");
    EXPECT_EQ(namesIn(lists), (IDs{"notes.txt"}));
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(BlocklistStorageTests, NoIDWhateverItsBytesNamesAFileOutsideTheListsFolder) {
    put(root / "rules.json", "keep me");
    const std::string hostile[] = {"",
                                   ".",
                                   "..",
                                   "../rules",
                                   "custom-../../rules",
                                   "custom-a/../../rules",
                                   std::string("custom-a\0/../x", 14),
                                   "/etc/passwd",
                                   "pomvel-light/../../rules",
                                   "custom-ABC",
                                   "custom-" + std::string(17, 'a'),
                                   "custom-a\n",
                                   " pomvel-light"};
    for (const std::string& id : hostile) {
        SCOPED_TRACE(id);
        EXPECT_EQ(storage.fileURL(id, "txt"), std::nullopt);
        EXPECT_EQ(storage.save(id, "x", "", "a.example"), Result::notSaved());
        storage.remove(id);
        EXPECT_EQ(storage.load(id), std::nullopt);
    }
    // Any id at all: either no file, or a file directly in the folder.
    std::mt19937 random(18);
    for (int i = 0; i < 20000; ++i) {
        std::string id = i % 2 ? "custom-" : "";
        const int length = static_cast<int>(random() % 20);
        for (int j = 0; j < length; ++j) id += static_cast<char>(random() % 2 ? "a./\\-0"[random() % 6] : random() % 256);
        if (const auto file = storage.fileURL(id, "txt")) {
            EXPECT_EQ(file->parent_path(), lists) << id;
            EXPECT_EQ(file->filename(), id + ".txt");
        }
    }
    EXPECT_EQ(contentsOf(root / "rules.json"), "keep me");
    EXPECT_TRUE(namesIn(lists).empty());
}

TEST_F(BlocklistStorageTests, WithoutAStorageFolderThereAreNoListsAndNothingIsSaved) {
    put(folder.path() / "support", "a file where the folder should be");
    EXPECT_EQ(storage.directory(), std::nullopt);
    EXPECT_TRUE(storage.installedIDs().empty());
    EXPECT_EQ(storage.save("pomvel-light", "", "", "a.example"), Result::notSaved());
    EXPECT_TRUE(storage.loadAll().empty());
    storage.remove("pomvel-light");
    EXPECT_TRUE(sink.messages().empty());
}

}  // namespace
}  // namespace tovrin
