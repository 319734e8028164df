#pragma once

// Reads written property lists back with tools that share no code with the writer: xmllint checks
// that the document is well-formed XML, and Python's plistlib reads it as a property list.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tovrin::test {

inline bool hasTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The document in a file of its own for the tools; removed again when the test ends.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-plist-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct CommandResult {
    int status;
    std::string output;
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), count);
    result.status = ::pclose(pipe);
    return result;
}

// Dates become "YYYY-MM-DDTHH:MM:SSZ" texts and data hexadecimal texts, so that the whole property
// list fits in JSON.
constexpr const char* plistToJSON = R"PY(
import base64, datetime, json, plistlib, sys
def other(value):
    if isinstance(value, datetime.datetime):
        return value.strftime('%Y-%m-%dT%H:%M:%SZ')
    if isinstance(value, bytes):
        return value.hex()
    raise TypeError(type(value))
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(plistlib.load(f), default=other))
)PY";

// None when a tool is missing (the caller skips); fails the test when either tool refuses the document.
inline std::optional<nlohmann::json> readBack(const std::string& document) {
    if (!hasTool("xmllint") || !hasTool("python3")) return std::nullopt;
    TemporaryFile file(document);
    const CommandResult lint = runCommand("xmllint --noout '" + file.path() + "' 2>&1");
    EXPECT_EQ(lint.status, 0) << "xmllint refused the document: " << lint.output << "\n" << document;

    TemporaryFile script(plistToJSON);
    const CommandResult read = runCommand("python3 '" + script.path() + "' '" + file.path() + "'");
    EXPECT_EQ(read.status, 0) << "plistlib refused the document:\n" << document;
    if (read.status != 0) return nlohmann::json();
    return nlohmann::json::parse(read.output);
}

}  // namespace tovrin::test
