#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinPlatform/identity/CodeSigning.h"
#include "TovrinPlatform/identity/DebianPackageIndex.h"
#include "TovrinPlatform/identity/FileDigest.h"
#include "TovrinPlatform/identity/ImageDigests.h"
#include "TovrinPlatform/identity/TrustStore.h"

namespace tovrin {

// Code signatures on a Debian system, from two sources:
//  - the trust store: records the administrator installs, one per executable, each naming the
//    identifier, team and version the executable goes by, and its content;
//  - the distribution: a file of an installed Debian package is platform code, named by its
//    package and version, while its content is the one dpkg recorded.
// The trust store wins where both know a path. Code is valid when the bytes actually running (read
// through /proc/<pid>/exe, so a file replaced or removed since the start does not count) or on
// disk match the recorded checksum; checksums are computed once per version of a file.
class LinuxCodeSigning final : public CodeSigning {
  public:
    // The records in `trustStoreFolder` and the distribution's files as `packages` knows them (an
    // index kept by its owner for the life of this object). Skipped records are logged to `log`.
    LinuxCodeSigning(std::string trustStoreFolder, DebianPackageIndex& packages, const Logger& log);

    std::optional<RunningCode> guestCode(std::span<const uint8_t> auditToken) override;
    std::optional<StaticCode> staticCode(const RunningCode& code) override;
    std::optional<StaticCode> staticCode(std::string_view path) override;
    std::optional<SigningInformation> signingInformation(const StaticCode& code, uint32_t flags) override;
    std::optional<CodeRequirement> compileRequirement(std::string_view text) override;
    Status checkValidity(const RunningCode& code, uint32_t flags, const CodeRequirement& requirement) override;
    Status checkValidity(const StaticCode& code, uint32_t flags, const CodeRequirement& requirement) override;

    ImageDigests& digests() { return digests_; }

  private:
    struct Signature {
        std::string identifier;
        std::optional<std::string> teamIdentifier;
        bool platform = false;
        std::optional<nlohmann::json> info;
        std::optional<FileDigest> content;  // none: nothing vouches for the bytes
        bool fromPackage = false;           // the content is what dpkg recorded
    };

    std::optional<Signature> signature(const std::string& path);
    std::optional<Signature> packageSignature(const std::string& path);
    // Checks the signature and then, when asked, the file's content; a package file that does not
    // match is looked up once more after dpkg's database changed (an upgrade a moment ago).
    template <class OpenImage>
    Status check(const std::string& path, const CodeRequirement& requirement, bool hashContent, OpenImage&& open);

    TrustStore trustStore_;
    DebianPackageIndex& packages_;
    ImageDigests digests_;
};

}  // namespace tovrin
