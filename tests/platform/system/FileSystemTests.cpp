/*
 * Tests the file-system layer by running LinuxFileSystem inside a FailingFileSystem inside a fresh
 * temporary folder. Failures can be injected into one operation, optionally for one file name
 * only. The tests cover atomic writes and their permissions, cleanup after a failed write, private
 * folder creation, reading that refuses pipes and folders, buffered whole-file reads of any size,
 * renaming that never overwrites, and listing, removal and modification dates. Most calls return a
 * std::error_code, so ASSERT_FALSE on a call means it succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinPlatform/system/FileBuffer.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/FailingFileSystem.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using Operation = FailingFileSystem::Operation;

// Reads the whole file in binary, so empty files and embedded zero bytes compare exactly.
std::string contentsOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Masks with 07777 so only permission, setuid, setgid and sticky bits are compared, not the file
// type; a failed stat leaves the zeroed status and gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Members initialise in declaration order, so the folder exists before target is built from its
// path, and real exists before files wraps it.
class FileSystemTests : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    LinuxFileSystem real;
    FailingFileSystem files{real};
    fs::path target = folder.path() / "rules.json";
};

TEST_F(FileSystemTests, AnAtomicWriteReplacesTheFileWholeAndLeavesNothingElse) {
    // The new file must be private, mode 0600, even though nothing existed before.
    ASSERT_FALSE(files.writeAtomically(target, "first"));
    EXPECT_EQ(modeOf(target), 0600u);
    ASSERT_FALSE(files.writeAtomically(target, std::string(200000, 'x')));
    EXPECT_EQ(contentsOf(target), std::string(200000, 'x'));
    ASSERT_FALSE(files.writeAtomically(target, ""));
    EXPECT_EQ(contentsOf(target), "");
    // Only the target remains, so no temporary file outlives a successful write.
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"rules.json"}));
}

TEST_F(FileSystemTests, AFailedAtomicWriteKeepsTheOldFileAndRemovesItsTemporaryFile) {
    put(target, "old rules");
    const struct {
        Operation operation;
        std::errc error;
    } failures[] = {
        {Operation::write, std::errc::no_space_on_device},  // disk full
        {Operation::syncAndClose, std::errc::io_error},
        {Operation::rename, std::errc::read_only_file_system},
        {Operation::createTemporary, std::errc::read_only_file_system},
    };
    // Each case starts from heal and then injects one error into one step of the write: creating
    // the temporary file, writing it, syncing and closing it, or renaming it into place.
    for (const auto& failure : failures) {
        files.heal();
        files.fail(failure.operation, failure.error);
        const std::error_code error = files.writeAtomically(target, "new rules");
        EXPECT_EQ(error, std::make_error_code(failure.error));
        EXPECT_EQ(contentsOf(target), "old rules");
        EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"rules.json"}));
    }
    EXPECT_EQ(std::make_error_code(std::errc::no_space_on_device).message(), "No space left on device");
}

TEST_F(FileSystemTests, FailuresCanBeLimitedToOneFileName) {
    // The write to rules.json fails while the one to rules.previous.json succeeds, and failures()
    // reports the single injected failure that fired.
    files.fail(Operation::write, std::errc::no_space_on_device, "rules.json");
    EXPECT_TRUE(files.writeAtomically(target, "new"));
    EXPECT_FALSE(files.writeAtomically(folder.path() / "rules.previous.json", "backup"));
    EXPECT_EQ(files.failures(), 1);
}

TEST_F(FileSystemTests, FoldersAreCreatedPrivateWithTheirParents) {
    const fs::path nested = folder.path() / "state" / "tovrin" / "lists";
    // Parents are created too, each with mode 0700. Calling again on an existing folder is no
    // error, but a regular file of that name gives not_a_directory.
    ASSERT_FALSE(files.createFolder(nested));
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(folder.path() / "state"), 0700u);
    EXPECT_FALSE(files.createFolder(nested));  // already there
    put(folder.path() / "plain", "x");
    EXPECT_EQ(files.createFolder(folder.path() / "plain"), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(FileSystemTests, ReadingTakesOnlyRegularFiles) {
    std::string contents;
    EXPECT_EQ(files.readFile(target, contents), std::make_error_code(std::errc::no_such_file_or_directory));
    put(target, std::string("a\0b", 3));
    ASSERT_FALSE(files.readFile(target, contents));
    EXPECT_EQ(contents, std::string("a\0b", 3));
    // A pipe with no writer would block a plain read for ever.
    const fs::path pipe = folder.path() / "profiles.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(files.readFile(pipe, contents), std::make_error_code(std::errc::invalid_argument));
    // A folder is refused with is_a_directory instead of being read.
    EXPECT_EQ(files.readFile(folder.path(), contents), std::make_error_code(std::errc::is_a_directory));
}

TEST_F(FileSystemTests, ALargeFileIsReadWholeIntoABufferOfItsOwn) {
    FileBuffer contents;
    EXPECT_EQ(files.readLargeFile(target, contents), std::make_error_code(std::errc::no_such_file_or_directory));
    // Empty, under a page, exactly a page (the read that finds the end needs a byte more) and
    // pages and a part, with bytes that end a C string.
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (const size_t size : {size_t{0}, size_t{3}, page, 3 * page + 17}) {
        std::string bytes(size, 'x');
        // Every seventh byte becomes i % 251. This puts zero bytes at offsets 0, 1757 and so on,
        // so a reader that stopped at a NUL would not match.
        for (size_t i = 0; i < size; i += 7) bytes[i] = static_cast<char>(i % 251);
        put(target, bytes);
        ASSERT_FALSE(files.readLargeFile(target, contents)) << size;
        EXPECT_EQ(contents.view(), bytes) << size;
    }
    const fs::path pipe = folder.path() / "custom-a.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(files.readLargeFile(pipe, contents), std::make_error_code(std::errc::invalid_argument));
    // The failed read leaves the buffer empty rather than holding the previous file's bytes.
    EXPECT_EQ(contents.size(), 0u);
    EXPECT_EQ(files.readLargeFile(folder.path(), contents), std::make_error_code(std::errc::is_a_directory));
    // An injected readFile failure also reaches readLargeFile, for the named file only.
    files.fail(Operation::readFile, std::errc::permission_denied, "rules.json");
    EXPECT_EQ(files.readLargeFile(target, contents), std::make_error_code(std::errc::permission_denied));
}

// A file that grew after its size was taken is still read to its end.
TEST_F(FileSystemTests, ABufferReadsPastTheSizeItWasGiven) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const std::string bytes(5 * page + 1, 'y');
    put(target, bytes);
    // Each size hint (0, just under a page, two pages) is below the real five pages plus one byte,
    // yet the whole file must come back.
    for (const size_t expected : {size_t{0}, page - 1, 2 * page}) {
        const FileDescriptor file(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        FileBuffer contents;
        ASSERT_FALSE(contents.readAll(file.get(), expected)) << expected;
        EXPECT_EQ(contents.view(), bytes) << expected;
        // Moving the buffer hands the bytes over and leaves the source at size zero.
        FileBuffer moved = std::move(contents);
        EXPECT_EQ(contents.size(), 0u);
        EXPECT_EQ(moved.view(), bytes);
    }
}

TEST_F(FileSystemTests, RenamingWithoutReplacingNeverLosesTheFileInTheWay) {
    const fs::path aside = folder.path() / "rules.unreadable-1.json";
    put(target, "second");
    put(aside, "first");
    // The call returns file_exists and both files keep their contents, unlike a plain rename,
    // which replaces the destination.
    EXPECT_EQ(files.renameWithoutReplacing(target, aside), std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(contentsOf(aside), "first");
    EXPECT_EQ(contentsOf(target), "second");
    // With a free destination name the move succeeds and the source name is gone.
    ASSERT_FALSE(files.renameWithoutReplacing(target, folder.path() / "rules.unreadable-1-2.json"));
    EXPECT_FALSE(files.exists(target));
}

TEST_F(FileSystemTests, ListingRemovingAndModificationDates) {
    put(target, "x");
    put(folder.path() / "b.txt", "y");
    std::vector<std::string> names;
    ASSERT_FALSE(files.listFolder(folder.path(), names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "rules.json"}));

    // 2001-01-02 00:00:00.5 UTC.
    const timespec times[2] = {{978393600, 500000000}, {978393600, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    Date date = 0;
    ASSERT_FALSE(files.modificationDate(target, date));
    // Date counts from a reference one day before the stamp set above, so Unix time 978393600.5
    // reads back as 86400.5.
    EXPECT_DOUBLE_EQ(date, 86400.5);

    ASSERT_FALSE(files.remove(target));
    EXPECT_FALSE(files.exists(target));
    // Removing an absent file reports no_such_file_or_directory, and so does listing a path that
    // no longer exists.
    EXPECT_EQ(files.remove(target), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(files.listFolder(target, names), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace tovrin
