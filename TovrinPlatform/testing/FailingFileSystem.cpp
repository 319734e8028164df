/*
 * Each operation first asks injected whether a rule matches its kind and file names. On a match
 * the rule's error is returned and a failure is counted; otherwise the call goes on to the inner
 * file system. fail and makeReadOnly add rules to a mutex-guarded list, and heal clears it. A
 * temporary file is matched by the name of the file it stands for, so a rule on "rules.json" also
 * catches its temporary file.
 */
#include "TovrinPlatform/testing/FailingFileSystem.h"

namespace tovrin {

void FailingFileSystem::fail(Operation operation, std::errc error, std::string fileName) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{operation, error, std::move(fileName)});
}

// Adds one rule per operation with no file name, so each rule matches every path.
void FailingFileSystem::makeReadOnly() {
    for (Operation operation : {Operation::createTemporary, Operation::rename, Operation::renameWithoutReplacing,
                                Operation::remove}) {
        fail(operation, std::errc::read_only_file_system);
    }
}

void FailingFileSystem::heal() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

int FailingFileSystem::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

// The first matching rule in insertion order wins. A rule with an empty name matches any names;
// otherwise one of the given names must equal its name.
std::error_code FailingFileSystem::injected(Operation operation, std::initializer_list<std::string> names) {
    std::lock_guard lock(mutex_);
    for (const Rule& rule : rules_) {
        if (rule.operation != operation) continue;
        bool matches = rule.fileName.empty();
        for (const std::string& name : names) matches = matches || name == rule.fileName;
        if (matches) {
            ++failures_;
            return std::make_error_code(rule.error);
        }
    }
    return {};
}

std::string FailingFileSystem::targetName(const Path& temporary) {
    std::string name = temporary.filename().string();
    // "." + target + ".XXXXXX.tmp"
    if (name.size() > 12 && name.front() == '.' && name.ends_with(".tmp")) return name.substr(1, name.size() - 12);
    return name;
}

std::error_code FailingFileSystem::createFolder(const Path& path) {
    if (auto error = injected(Operation::createFolder, {path.filename().string()})) return error;
    return inner_.createFolder(path);
}

std::error_code FailingFileSystem::readFile(const Path& path, std::string& contents) {
    if (auto error = injected(Operation::readFile, {path.filename().string()})) return error;
    return inner_.readFile(path, contents);
}

std::error_code FailingFileSystem::readLargeFile(const Path& path, FileBuffer& contents) {
    if (auto error = injected(Operation::readFile, {path.filename().string()})) {
        // Unlike readFile, this path releases the caller's buffer when it injects a failure.
        contents.release();
        return error;
    }
    return inner_.readLargeFile(path, contents);
}

std::error_code FailingFileSystem::listFolder(const Path& folder, std::vector<std::string>& names) {
    if (auto error = injected(Operation::listFolder, {folder.filename().string()})) return error;
    return inner_.listFolder(folder, names);
}

std::error_code FailingFileSystem::modificationDate(const Path& path, Date& date) {
    if (auto error = injected(Operation::modificationDate, {path.filename().string()})) return error;
    return inner_.modificationDate(path, date);
}

std::error_code FailingFileSystem::remove(const Path& path) {
    // Matched by target name, so removing a temporary file fails under a rule for the file it
    // stands for.
    if (auto error = injected(Operation::remove, {targetName(path)})) return error;
    return inner_.remove(path);
}

std::error_code FailingFileSystem::rename(const Path& from, const Path& to) {
    // The source is matched through targetName, while renameWithoutReplacing below matches both
    // ends by their plain names.
    if (auto error = injected(Operation::rename, {targetName(from), to.filename().string()})) return error;
    return inner_.rename(from, to);
}

std::error_code FailingFileSystem::renameWithoutReplacing(const Path& from, const Path& to) {
    if (auto error = injected(Operation::renameWithoutReplacing, {from.filename().string(), to.filename().string()})) {
        return error;
    }
    return inner_.renameWithoutReplacing(from, to);
}

std::error_code FailingFileSystem::createTemporary(const Path& folder, std::string_view stem, OpenFile& file) {
    // Matched by the stem alone, since the file has no path yet.
    if (auto error = injected(Operation::createTemporary, {std::string(stem)})) return error;
    return inner_.createTemporary(folder, stem, file);
}

std::error_code FailingFileSystem::write(OpenFile& file, std::string_view bytes) {
    if (auto error = injected(Operation::write, {targetName(file.path())})) return error;
    return inner_.write(file, bytes);
}

std::error_code FailingFileSystem::syncAndClose(OpenFile& file) {
    if (auto error = injected(Operation::syncAndClose, {targetName(file.path())})) return error;
    return inner_.syncAndClose(file);
}

std::error_code FailingFileSystem::syncFolder(const Path& folder) {
    if (auto error = injected(Operation::syncFolder, {folder.filename().string()})) return error;
    return inner_.syncFolder(folder);
}

}  // namespace tovrin
