// "profiles.json" arrives from the companion app and the details of a custom list are read back
// from disk, where anything may have been put. The input is offered as a profiles document, as a
// details file, as the name and address of a list being saved, and as a list id. Stored profiles
// must read back byte for byte and refused ones leave the old file; a list's address is never
// given back or stored with credentials; a name is stored cut to its limit; and no id names a
// file outside the lists folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "TovrinCore/values/AbsoluteURL.h"
#include "TovrinCore/values/UnicodeText.h"
#include "TovrinFilter/BlocklistStorage.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinFilter/RulesFiles.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "fuzz/support/InMemoryTemporaryFolders.h"

namespace {

using namespace tovrin;

void check(bool condition) {
    if (!condition) std::abort();
}

bool hasNoCredentials(const std::string& address) { return AbsoluteURL::withoutCredentials(address) == address; }

struct Storage {
    // Before the folder is made: each input flushes several files, on a disk most of its time.
    fuzz::InMemoryTemporaryFolders inMemory;
    TemporaryFolder folder;
    LinuxFileSystem files;
    ApplicationSupport support{files, folder.path()};
    ManualClock clock;
    CapturingLogSink sink;
    LogHandles log{sink};
    RulesFiles rulesFiles{support, clock, log.lifecycleLogger};
    BlocklistStorage lists{support, log.lifecycleLogger};
};

void offerProfiles(Storage& storage, std::string_view bytes) {
    const auto before = storage.rulesFiles.readProfiles();
    if (storage.rulesFiles.saveProfiles(bytes)) {
        check(storage.rulesFiles.readProfiles() == std::string(bytes));
    } else {
        check(storage.rulesFiles.readProfiles() == before);
    }
}

void offerDetails(Storage& storage, std::string_view bytes) {
    const auto folder = *storage.lists.directory();
    std::ofstream(folder / "custom-fuzz.txt", std::ios::binary) << "a.example";
    std::ofstream(folder / "custom-fuzz.json", std::ios::binary) << bytes;
    const auto loaded = storage.lists.load("custom-fuzz");
    check(loaded.has_value() && loaded->second.domainCount == 1);
    if (loaded->second.sourceURL) check(hasNoCredentials(*loaded->second.sourceURL));
}

void offerNameAndAddress(Storage& storage, std::string_view bytes) {
    const auto saved = storage.lists.save("custom-fuzz", bytes, bytes, "b.example");
    if (saved.kind != BlocklistStorage::SaveResult::Kind::saved) return;
    const auto loaded = storage.lists.load("custom-fuzz");
    check(loaded && loaded->second.name);
    check(UnicodeText::prefix(*loaded->second.name, BlocklistStorage::maxNameCharacters) == *loaded->second.name);
    if (loaded->second.sourceURL) check(hasNoCredentials(*loaded->second.sourceURL));
}

void offerID(Storage& storage, std::string_view bytes) {
    if (const auto file = storage.lists.fileURL(bytes, "txt")) check(file->parent_path() == *storage.lists.directory());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Storage storage;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    offerProfiles(storage, bytes);
    offerDetails(storage, bytes);
    offerNameAndAddress(storage, bytes);
    offerID(storage, bytes);
    storage.sink.clear();
    return 0;
}
