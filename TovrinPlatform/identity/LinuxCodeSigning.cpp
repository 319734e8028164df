/*
 * Answers code-signing questions on Linux from two sources: a trust store whose records carry
 * SHA-256 checksums, and the dpkg package index with its MD5 checksums. Running code is named by
 * process id and start time and is served only while that process still runs. A validity check
 * resolves the path's signature, tests the requirement against it, then hashes the opened image
 * through the shared digest cache and compares the result with the recorded checksum. A package
 * checksum that does not match gets one more try after the package index is refreshed.
 */
#include "TovrinPlatform/identity/LinuxCodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/system/CanonicalPath.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/FileVersion.h"
#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

namespace {

// The /proc folder of the process a running code names, when that process still runs: a
// process id now used by a later process has another start time.
std::optional<ProcessDirectory> openProcess(const CodeSigning::RunningCode& code) {
    auto process = ProcessDirectory::open(code.pid);
    if (!process) return std::nullopt;
    auto started = process->startTime();
    // The start time is cut to 32 bits before it is compared, since the audit token carries it in
    // a 32-bit word.
    if (!started || static_cast<uint32_t>(*started) != code.pidVersion) return std::nullopt;
    return process;
}

}  // namespace

LinuxCodeSigning::LinuxCodeSigning(std::string trustStoreFolder, DebianPackageIndex& packages, const Logger& log)
    : trustStore_(std::move(trustStoreFolder), log), packages_(packages) {}

std::optional<LinuxCodeSigning::Signature> LinuxCodeSigning::packageSignature(const std::string& path) {
    auto file = packages_.file(path);
    if (!file) return std::nullopt;
    // The package name is the identifier, there is no team identifier, the code counts as a
    // platform binary, and the package version is given under CFBundleShortVersionString.
    return Signature{file->package, std::nullopt, true,
                     nlohmann::json{{"CFBundleShortVersionString", file->version}}, file->md5, true};
}

std::optional<LinuxCodeSigning::Signature> LinuxCodeSigning::signature(const std::string& path) {
    // A trust store record wins over the package index for the same path.
    if (auto record = trustStore_.record(path)) {
        Signature signature{record->identifier, record->teamIdentifier, record->platformBinary, record->info,
                            record->sha256, false};
        // A record without a checksum borrows dpkg's MD5 for the path and is then marked as from a
        // package, so a mismatch may trigger a refresh in check().
        if (!signature.content) {
            if (auto file = packages_.file(path)) {
                signature.content = file->md5;
                signature.fromPackage = true;
            }
        }
        return signature;
    }
    if (auto signature = packageSignature(path)) return signature;
    // Perhaps a package installed a moment ago.
    if (packages_.refresh()) return packageSignature(path);
    return std::nullopt;
}

std::optional<CodeSigning::RunningCode> LinuxCodeSigning::guestCode(std::span<const uint8_t> auditToken) {
    auto pid = AuditToken::word(auditToken, AuditToken::processWord);
    auto version = AuditToken::word(auditToken, AuditToken::processVersionWord);
    if (!pid || !version) return std::nullopt;
    RunningCode code{*pid, *version};
    // The token's pid and start time are accepted only while that process still runs with that
    // start time.
    if (!openProcess(code)) return std::nullopt;
    return code;
}

std::optional<CodeSigning::StaticCode> LinuxCodeSigning::staticCode(const RunningCode& code) {
    auto process = openProcess(code);
    if (!process) return std::nullopt;
    auto path = process->executablePath();
    if (!path) return std::nullopt;
    return StaticCode{std::move(*path)};
}

std::optional<CodeSigning::StaticCode> LinuxCodeSigning::staticCode(std::string_view path) {
    std::string canonical = CanonicalPath::of(path);
    struct stat status {};
    // stat follows links, so the canonical path must name an existing file.
    if (::stat(canonical.c_str(), &status) != 0) return std::nullopt;
    return StaticCode{std::move(canonical)};
}

std::optional<SigningInformation> LinuxCodeSigning::signingInformation(const StaticCode& code, uint32_t flags) {
    SigningInformation information;
    information.mainExecutable = code.path;
    if (auto found = signature(code.path)) {
        information.identifier = found->identifier;
        // The team identifier is reported only when the signingInformation flag is set.
        if (flags & Flags::signingInformation) information.teamIdentifier = found->teamIdentifier;
        information.informationPropertyList = found->info;
    }
    return information;
}

std::optional<CodeRequirement> LinuxCodeSigning::compileRequirement(std::string_view text) {
    return CodeRequirement::compile(text);
}

template <class OpenImage>
CodeSigning::Status LinuxCodeSigning::check(const std::string& path, const CodeRequirement& requirement,
                                            bool hashContent, OpenImage&& open) {
    auto found = signature(path);
    // Runs at most twice: once with the first signature, and once more after a refresh.
    for (int attempt = 0;; ++attempt) {
        if (!found) return Status::notSigned;
        if (!requirement.isSatisfiedBy(found->platform, found->identifier, found->teamIdentifier))
            return Status::requirementFailed;
        if (!hashContent) return Status::ok;
        if (!found->content) return Status::invalidSignature;
        // The image is opened anew on each attempt, and the descriptor is closed when it goes out
        // of scope.
        FileDescriptor image = open();
        if (!image) return Status::noSuchCode;
        // A failed read gives none, which never equals a recorded checksum, so it counts as a
        // mismatch.
        if (digests_.digest(image.get(), found->content->algorithm) == found->content) return Status::ok;
        // Only a package checksum is retried, only once, and only when refresh() reports a newer
        // index; a trust store checksum that does not match is refused at once.
        if (attempt > 0 || !found->fromPackage || !packages_.refresh()) return Status::invalidSignature;
        found = signature(path);
    }
}

CodeSigning::Status LinuxCodeSigning::checkValidity(const RunningCode& code, uint32_t,
                                                    const CodeRequirement& requirement) {
    auto process = openProcess(code);
    if (!process) return Status::noSuchCode;
    auto path = process->executablePath();
    if (!path) return Status::noSuchCode;
    FileDescriptor image = process->openExecutable();
    struct stat running {};
    if (!image || ::fstat(image.get(), &running) != 0) return Status::noSuchCode;
    // A file at the path, as the filter sees it, must be the very file running: one replaced since
    // the start, or another file mounted over the path where the process runs, is refused before a
    // byte of it is hashed, and what is hashed is no longer than the file the signature names. With
    // no file at the path, only an image removed since the start (linked nowhere) is checked.
    const auto atPath = FileVersion::at(path->c_str());
    // With a file at the path, its device, inode, size and times must equal the running image's;
    // without one, a link count of zero is required.
    if (atPath ? *atPath != FileVersion::of(running) : running.st_nlink != 0) return Status::invalidSignature;
    return check(*path, requirement, true,
                 [&] { return FileDescriptor(::fcntl(image.get(), F_DUPFD_CLOEXEC, 0)); });
}

CodeSigning::Status LinuxCodeSigning::checkValidity(const StaticCode& code, uint32_t flags,
                                                    const CodeRequirement& requirement) {
    struct stat status {};
    if (::stat(code.path.c_str(), &status) != 0) return Status::noSuchCode;
    // With doNotValidateExecutable, only the requirement is checked and nothing is hashed.
    const bool hashContent = !(flags & Flags::doNotValidateExecutable);
    return check(code.path, requirement, hashContent,
                 [&] { return FileDescriptor(::open(code.path.c_str(), O_RDONLY | O_CLOEXEC)); });
}

}  // namespace tovrin
