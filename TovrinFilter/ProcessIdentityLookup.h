#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinPlatform/identity/CodeSigning.h"
#include "TovrinPlatform/identity/ProcessInfo.h"

namespace tovrin {

// Names the app behind a process from its code signature, or by its executable path when no
// signature names it. An executable nested inside an app bundle (a framework, a helper, an XPC
// service, a plug-in, a login item or a nested app) is named after the outermost enclosing app
// when that app satisfies the same signer, so rules and traffic records name the app a user knows.
//
// Keeps no state. The code-signing calls may block while signatures are read and checked, so the
// lookup runs on the identity queue, never on the thread that answers a flow; its results are
// cached per process by ProcessIdentityCache.
class ProcessIdentityLookup {
  public:
    struct SignedIdentity {
        AppIdentity identity;
        std::optional<std::string> version;  // "CFBundleShortVersionString"
        friend bool operator==(const SignedIdentity&, const SignedIdentity&) = default;
    };
    struct EnclosingApp {
        std::string identifier;
        std::optional<std::string> version;
        friend bool operator==(const EnclosingApp&, const EnclosingApp&) = default;
    };

    // The requirement of platform code, and of code signed by developer team T.
    static constexpr std::string_view appleRequirement = "anchor apple";
    static std::string teamRequirement(std::string_view teamID);

    ProcessIdentityLookup(CodeSigning& codeSigning, const ProcessInfo& processes)
        : codeSigning_(codeSigning), processes_(processes) {}

    // The identity (and version) of the process an audit token names; none when there is no
    // running code, static code or signing information for it, or neither a signing identifier
    // nor an executable path.
    std::optional<SignedIdentity> codeSigningIdentity(std::span<const uint8_t> auditToken) const;
    // The outermost app bundle around a nested executable, when it satisfies the same signer.
    std::optional<EnclosingApp> enclosingAppIdentity(std::string_view executablePath,
                                                     const AppIdentity::Signer& signer) const;
    // An unverified identity named by the process's executable path; none when the process is gone.
    std::optional<AppIdentity> executablePathIdentity(uint32_t pid) const;
    // Whether the process an audit token names started before the filter's own process.
    bool startedBeforeThisProcess(std::span<const uint8_t> auditToken) const {
        return processes_.startedBeforeThisProcess(auditToken);
    }
    // The signing information, with the signer's facts.
    std::optional<SigningInformation> signingInformation(const CodeSigning::StaticCode& code) const;

    // 1 to 16 upper-case letters A to Z and digits.
    static bool isValidTeamID(std::string_view text);
    // The information dictionary's "CFBundleShortVersionString", when it is text.
    static std::optional<std::string> bundleShortVersion(const SigningInformation& information);

  private:
    bool satisfies(const CodeSigning::RunningCode& code, std::string_view requirement) const;

    CodeSigning& codeSigning_;
    const ProcessInfo& processes_;
};

}  // namespace tovrin
