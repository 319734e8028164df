// The /proc readers over process files whose command names come from outside: any user names their
// own processes (up to 15 bytes of anything but NUL: spaces, parentheses, newlines), and that name
// sits inside the stat, status and comm files that the filter reads to know a process.
//
// Input: records separated by NUL bytes, each "folder/name": a process folder's name and the
// command name of its process. For each record, a stat file and a status file are written the way
// the kernel writes them around that name, and the process's start time and effective user must be
// read back exactly. Then the folders, each with its comm file, are made in a tree in memory, and
// the system resolver's search must find the lowest process id whose name is exactly the
// resolver's. The whole input is also read as a stat and as a status file, which must not crash.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "TovrinPlatform/identity/SystemResolver.h"
#include "TovrinPlatform/system/ProcessDirectory.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "fuzz/support/InMemoryTemporaryFolders.h"

namespace {

using namespace tovrin;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The stat line: pid, the name in parentheses, the state, then fields 4 to 52, each its own
// number, with the start time (field 22) given.
std::string statFile(uint32_t pid, std::string_view name, uint64_t started) {
    std::string text = std::to_string(pid).append(" (").append(name).append(") S");
    for (int field = 4; field <= 52; ++field)
        text.append(1, ' ').append(std::to_string(field == 22 ? started : uint64_t(field) * 11));
    return text + "\n";
}

// The status file's first lines: the name escaped as the kernel escapes it (a newline and a
// backslash become two characters), then the ids.
std::string statusFile(std::string_view name, uint32_t effectiveUser) {
    std::string escaped;
    for (const char c : name) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return "Name:\t" + escaped + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\nPPid:\t1\n" +
           "Uid:\t1000\t" + std::to_string(effectiveUser) + "\t1000\t1000\nGid:\t100\t100\t100\t100\n";
}

// A process id as the search reads a folder name: digits only, fitting 32 bits.
std::optional<uint32_t> processID(std::string_view folder) {
    if (folder.empty() || folder.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint32_t pid = 0;
    const auto [end, error] = std::from_chars(folder.data(), folder.data() + folder.size(), pid);
    if (error != std::errc() || end != folder.data() + folder.size()) return std::nullopt;
    return pid;
}

bool canBeAFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::InMemoryTemporaryFolders inMemory;  // each input makes a tree
    static const TemporaryFolder base;
    static uint64_t runs = 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)ProcessDirectory::startTimeIn(input);
    (void)ProcessDirectory::effectiveUserIDIn(input);

    std::map<std::string, std::string> processes;  // folder to name; a later record replaces
    for (size_t at = 0; at <= input.size() && processes.size() < 64;) {
        size_t end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view record = input.substr(at, end - at);
        at = end + 1;
        const size_t slash = record.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view name = record.substr(slash + 1);
        const uint64_t started = (uint64_t{1} << 63) - record.size() * 7919;
        const uint32_t user = static_cast<uint32_t>(4000000000u - name.size() * 65537);
        check(ProcessDirectory::startTimeIn(statFile(42, name, started)) == started);
        check(ProcessDirectory::effectiveUserIDIn(statusFile(name, user)) == user);
        if (canBeAFolderName(record.substr(0, slash))) processes[std::string(record.substr(0, slash))] = name;
    }

    const std::filesystem::path tree = base.path() / std::to_string(runs++);
    std::filesystem::create_directory(tree);
    // Each process runs as the resolver's account, as root or as an ordinary user, by its name's
    // length: only the first two may be taken for the resolver.
    constexpr uint32_t resolverAccount = 991;
    std::optional<uint32_t> expected;
    for (const auto& [folder, name] : processes) {
        std::filesystem::create_directory(tree / folder);
        std::ofstream(tree / folder / "comm", std::ios::binary) << name << '\n';
        const uint32_t user = std::array<uint32_t, 3>{resolverAccount, 0, 1000}[name.size() % 3];
        std::ofstream(tree / folder / "status", std::ios::binary) << statusFile(name, user);
        const auto pid = processID(folder);
        if (pid && std::string_view(name).substr(0, name.find('\n')) == SystemResolver::processName &&
            user != 1000 && (!expected || *pid < *expected)) {
            expected = pid;
        }
    }
    check(SystemResolver::findProcess(resolverAccount, tree) == expected);
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
    return 0;
}
