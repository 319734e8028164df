#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TovrinCore/values/Date.h"
#include "TovrinPlatform/system/FileBuffer.h"
#include "TovrinPlatform/system/OpenFile.h"

namespace tovrin {

// The file operations the filter's storage needs, each reporting failure as an errno-style
// error code whose message() is the description that log lines quote. Linux: LinuxFileSystem.
// Test double: FailingFileSystem, which wraps another and makes chosen operations fail, over a
// real temporary folder.
//
// writeAtomically is built here from the primitives, so the double's failures exercise the same
// recovery as real ones.
class FileSystem {
  public:
    using Path = std::filesystem::path;

    virtual ~FileSystem() = default;

    // Creates the folder and any missing parent with mode 0700; success when it already is a folder.
    virtual std::error_code createFolder(const Path& path) = 0;
    // The whole file.
    virtual std::error_code readFile(const Path& path, std::string& contents) = 0;
    // The whole file, in memory of its own outside the heap: for large files read once.
    virtual std::error_code readLargeFile(const Path& path, FileBuffer& contents) = 0;
    // Whether anything exists at the path (a dangling link counts).
    virtual bool exists(const Path& path) = 0;
    // The names of the folder's entries, without "." and "..", in no particular order.
    virtual std::error_code listFolder(const Path& folder, std::vector<std::string>& names) = 0;
    // When the file's content last changed.
    virtual std::error_code modificationDate(const Path& path, Date& date) = 0;
    virtual std::error_code remove(const Path& path) = 0;
    // Moves `from` to `to`, replacing what is there.
    virtual std::error_code rename(const Path& from, const Path& to) = 0;
    // Moves `from` to `to` only when nothing is there: EEXIST otherwise.
    virtual std::error_code renameWithoutReplacing(const Path& from, const Path& to) = 0;
    // A new file of its own in `folder`, named from `stem`, mode 0600, open for writing.
    virtual std::error_code createTemporary(const Path& folder, std::string_view stem, OpenFile& file) = 0;
    // Writes all the bytes.
    virtual std::error_code write(OpenFile& file, std::string_view bytes) = 0;
    // Flushes the file's data to the disk (fsync) and closes it.
    virtual std::error_code syncAndClose(OpenFile& file) = 0;
    // Makes the folder's entries (a rename into it) durable.
    virtual std::error_code syncFolder(const Path& folder) = 0;

    // Replaces the file at `path` with `bytes` so that a reader, or a crash at any moment, finds
    // either the old file whole or the new one whole: a temporary file in the same folder is
    // written, flushed, renamed over the path, and the folder flushed. On failure the temporary
    // file is removed and the old file is untouched.
    std::error_code writeAtomically(const Path& path, std::string_view bytes);
};

}  // namespace tovrin
