#pragma once

// Real files for code-signing tests: checksums from the coreutils tools (which share no code with
// the code under test) and trust-store records written into a folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/Commands.h"

namespace tovrin::test {

// "sha256sum" or "md5sum" of a file, as hexadecimal digits.
inline std::string checksum(const std::string& tool, const std::filesystem::path& path) {
    const auto result = runCommand(tool + " " + shellQuoted(path.string()));
    return result.output.substr(0, result.output.find(' '));
}

// Writes a record the way an administrator would replace one: a new file renamed into place.
inline void writeRecord(const std::filesystem::path& folder, const std::string& name, const nlohmann::json& record) {
    const auto path = folder / (name + ".json");
    std::ofstream(path.string() + ".new") << record.dump();
    std::filesystem::permissions(path.string() + ".new", std::filesystem::perms(0644));
    std::filesystem::rename(path.string() + ".new", path);
}

// Puts a copy of `from` at `to` by renaming a new file over it, as package managers replace programs.
inline void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto staged = to.string() + ".new";
    std::filesystem::copy_file(from, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, to);
}

}  // namespace tovrin::test
