/*
 * Checks each path or process named on the command line the way the filter would later use it.
 * Each check returns a line beginning with the option's name, what it named and why, or nothing
 * when it can be used. The checks stand alone and change nothing: folders are only examined, never
 * made, the bundle is only read and parsed, and the resolver is only looked up. Only the process
 * id goes into the message; the identity comes from the token.
 */
#include "TovrinFilter/FilterOptionChecks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/SystemApps.h"
#include "TovrinPlatform/control/ControlSocketListener.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"

namespace tovrin {

std::optional<std::string> FilterOptionChecks::trustStore(const std::string& folder) {
    const auto refuse = [&](const std::string& reason) {
        return "--trust-store: cannot use the trust store " + folder + ": " + reason;
    };
    std::error_code error;
    // status follows symbolic links, so a missing folder or a broken link is refused with the
    // system's error message.
    const auto status = std::filesystem::status(folder, error);
    if (error) return refuse(error.message());
    if (!std::filesystem::is_directory(status)) return refuse("it is not a folder");
    // Opening the folder proves this process may read it, which is_directory alone does not.
    DIR* opened = ::opendir(folder.c_str());
    if (opened == nullptr) return refuse(std::strerror(errno));
    ::closedir(opened);
    return std::nullopt;
}

std::optional<std::string> FilterOptionChecks::bundle(const std::string& path) {
    const std::string named = "--bundle: cannot use the bundle settings " + path + ": ";
    std::string text;
    if (const std::error_code error = LinuxFileSystem().readFile(path, text)) return named + error.message();
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return named + "it is not JSON: " + error.what();
    }
    if (!settings.is_object()) return named + "it is not one JSON object";
    const auto group = settings.find("NetworkExtension");
    // A bundle with no NetworkExtension object, or no NEMachServiceName in it, has nothing more to
    // check and passes.
    if (group == settings.end() || !group->is_object()) return std::nullopt;
    const auto service = group->find("NEMachServiceName");
    if (service == group->end()) return std::nullopt;
    // socketPath is used only as a test of the name against the default folder; a value that is
    // not a string fails too, and dump() shows it in its JSON form.
    if (!service->is_string() || !ControlSocketListener::socketPath(service->get<std::string>(),
                                                                    ControlSocketListener::defaultFolder())) {
        return named + "its NEMachServiceName " + service->dump() +
               " is no control service name (ASCII letters, digits, \".\" and \"-\")";
    }
    return std::nullopt;
}

std::optional<std::string> FilterOptionChecks::controlFolder(const std::filesystem::path& folder,
                                                             const std::optional<std::string>& serviceName) {
    const auto refuse = [&](const std::string& reason) {
        return "--control-folder: cannot make the control socket in " + folder.string() + ": " + reason;
    };
    // The longest socket path the kernel takes, without its terminating zero.
    constexpr size_t longestSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
    // Without a service name, the length is checked for "x.sock". For example, folder "/run/c" and
    // service "a.b" give "/run/c/a.b.sock", 15 bytes, against the 107 that Linux's 108-byte
    // sun_path leaves.
    const std::filesystem::path socket = folder / (serviceName.value_or("x") + ".sock");
    if (socket.native().size() > longestSocketPath) {
        return refuse("the socket's path " + socket.string() + " has " + std::to_string(socket.native().size()) +
                      " bytes, more than the " + std::to_string(longestSocketPath) + " a socket path may have");
    }
    // The folder, or the nearest folder above it that exists, where the missing ones are made.
    std::filesystem::path existing = folder.lexically_normal();
    // lexically_normal keeps a trailing separator, as in "/a/b/", which has an empty filename;
    // parent_path then gives "/a/b". The relative-path test keeps "/" as it is.
    if (!existing.has_filename() && existing.has_relative_path()) existing = existing.parent_path();
    const std::filesystem::path named = existing;
    std::error_code error;
    // symlink_status counts a dangling link as existing, so the walk stops there and the status
    // call below reports it. The loop stops at the root, or when a relative path has run out.
    while (!std::filesystem::exists(std::filesystem::symlink_status(existing, error)) && existing.has_relative_path())
        existing = existing.parent_path();
    const auto status = std::filesystem::status(existing, error);
    if (error) return refuse(existing.string() + ": " + error.message());
    if (!std::filesystem::is_directory(status)) return refuse(existing.string() + " is not a folder");
    // AT_EACCESS checks the effective ids, and both write and search are needed to make entries in
    // the folder.
    if (::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refuse(existing.string() + ": " + std::strerror(errno));
    // The socket's own path is checked only when the folder already exists and a service is named.
    // An existing socket passes; anything else at that path is refused.
    if (existing == named && serviceName) {
        const auto held = std::filesystem::symlink_status(socket, error);
        if (std::filesystem::exists(held) && !std::filesystem::is_socket(held))
            return refuse(socket.string() + " exists and is not a socket");
    }
    return std::nullopt;
}

std::optional<std::string> FilterOptionChecks::resolver(uint32_t pid, std::span<const uint8_t> token,
                                                        const std::string& trustStore,
                                                        const ProcessIdentityLookup& lookup,
                                                        const ProcessInfo& processes) {
    const auto identity = lookup.codeSigningIdentity(token);
    const AppIdentity& resolver = SystemApps::resolver();
    // The identity must equal SystemApps::resolver() exactly; a token the lookup cannot resolve
    // fails like a wrong identity.
    if (identity && identity->identity == resolver) return std::nullopt;
    const std::string program = processes.executablePath(pid).value_or("a program that cannot be read");
    std::string line = "--resolver: process " + std::to_string(pid) + " (" + program +
                       ") is not the system resolver, so its answers would never be read: no record in " +
                       trustStore + " names " + program + " with \"identifier\": \"" + resolver.identifier +
                       "\" and \"platformBinary\": true (and its checksum)";
    // A process that has an identity but is not the resolver has it named by its storage key.
    if (identity) line += "; it is known as " + identity->identity.storageKey();
    return line;
}

}  // namespace tovrin
