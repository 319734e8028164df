/*
 * Finds the identity of a process from the signature of its running code, or by its executable
 * path when the signature carries no identifier. The platform requirement is tried before the
 * team's requirement, and the first one the running code meets names the signer; if neither is
 * met, the process is unverified. A verified executable nested in an app bundle takes the bundle's
 * identifier when the bundle meets the same signer's requirement.
 */
#include "TovrinFilter/ProcessIdentityLookup.h"

#include <array>

#include "TovrinCore/values/UnicodeText.h"

namespace tovrin {

std::string ProcessIdentityLookup::teamRequirement(std::string_view teamID) {
    // For team ABCDE12345 this gives: anchor apple generic and certificate leaf[subject.OU] =
    // "ABCDE12345".
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text.append(teamID);
    text += '"';
    return text;
}

bool ProcessIdentityLookup::satisfies(const CodeSigning::RunningCode& code, std::string_view requirement) const {
    // A requirement that does not compile counts as unmet, as does any status other than ok.
    auto compiled = codeSigning_.compileRequirement(requirement);
    return compiled &&
           codeSigning_.checkValidity(code, CodeSigning::Flags::none, *compiled) == CodeSigning::Status::ok;
}

std::optional<ProcessIdentityLookup::SignedIdentity> ProcessIdentityLookup::codeSigningIdentity(
    std::span<const uint8_t> auditToken) const {
    // Running code, static code and signing information are each needed; a missing one gives no
    // identity.
    const auto code = codeSigning_.guestCode(auditToken);
    if (!code) return std::nullopt;
    const auto staticCode = codeSigning_.staticCode(*code);
    if (!staticCode) return std::nullopt;
    const auto information = signingInformation(*staticCode);
    if (!information) return std::nullopt;
    // Paths on Linux are bytes; an identity is text that must survive JSON.
    const std::optional<std::string> path =
        information->mainExecutable ? std::optional(UnicodeText::wellFormed(*information->mainExecutable))
                                    : std::nullopt;
    // Without a signing identifier, the path names the process as unverified, with no version;
    // without a path either, there is no identity.
    if (!information->identifier) {
        if (!path) return std::nullopt;
        return SignedIdentity{AppIdentity(AppIdentity::Signer::unverified(), *path), std::nullopt};
    }

    // Both tests check the running code, not the file now on disk.
    std::optional<AppIdentity::Signer> signer;
    // The team requirement is tried only when the platform one fails and the signing information
    // carries a team ID that passes isValidTeamID.
    if (satisfies(*code, appleRequirement)) {
        signer = AppIdentity::Signer::apple();
    } else if (const auto& team = information->teamIdentifier; team && isValidTeamID(*team)) {
        if (satisfies(*code, teamRequirement(*team))) signer = AppIdentity::Signer::team(*team);
    }

    // Neither requirement met: the process is unverified and named by its executable path, or by
    // its signing identifier when it has no path.
    if (!signer) {
        // Unverified code that carries an information dictionary still reports its version.
        return SignedIdentity{AppIdentity(AppIdentity::Signer::unverified(), path.value_or(*information->identifier)),
                              bundleShortVersion(*information)};
    }
    // A verified executable inside an app bundle takes the app's identifier and version; otherwise
    // it keeps its own identifier.
    if (information->mainExecutable) {
        if (auto app = enclosingAppIdentity(*information->mainExecutable, *signer))
            return SignedIdentity{AppIdentity(*signer, std::move(app->identifier)), std::move(app->version)};
    }
    return SignedIdentity{AppIdentity(*signer, *information->identifier), bundleShortVersion(*information)};
}

std::optional<ProcessIdentityLookup::EnclosingApp> ProcessIdentityLookup::enclosingAppIdentity(
    std::string_view executablePath, const AppIdentity::Signer& signer) const {
    // The first ".app/" from the start: the outermost bundle.
    const size_t bundleEnd = executablePath.find(".app/");
    if (bundleEnd == std::string_view::npos) return std::nullopt;
    // For /Applications/Foo.app/Contents/Frameworks/Bar.framework/Bar, appPath is
    // /Applications/Foo.app and remainder holds /Frameworks/; for
    // /Applications/Foo.app/Contents/MacOS/Foo no folder matches, so there is no app.
    const std::string_view appPath = executablePath.substr(0, bundleEnd + 4);
    const std::string_view remainder = executablePath.substr(appPath.size());
    // Only nested code maps to its app: the app's own main executable keeps its own identity.
    static constexpr std::array<std::string_view, 6> nestedFolders = {
        ".app/", "/Frameworks/", "/Helpers/", "/XPCServices/", "/PlugIns/", "/Library/"};
    bool nested = false;
    for (std::string_view folder : nestedFolders) {
        if (remainder.find(folder) != std::string_view::npos) {
            nested = true;
            break;
        }
    }
    if (!nested) return std::nullopt;

    const auto app = codeSigning_.staticCode(appPath);
    if (!app) return std::nullopt;
    std::string requirementText;
    switch (signer.kind) {
        case AppIdentity::Signer::Kind::apple: requirementText = appleRequirement; break;
        case AppIdentity::Signer::Kind::team: requirementText = teamRequirement(signer.teamID); break;
        case AppIdentity::Signer::Kind::unverified: return std::nullopt;  // never mapped to an app
    }
    const auto requirement = codeSigning_.compileRequirement(requirementText);
    if (!requirement) return std::nullopt;
    // Basic validation: a large bundle is not re-hashed while a flow waits.
    if (codeSigning_.checkValidity(*app, CodeSigning::Flags::basicValidation, *requirement) !=
        CodeSigning::Status::ok)
        return std::nullopt;
    const auto information = signingInformation(*app);
    // An app without a signing identifier gives no mapping, so the executable keeps its own
    // identity.
    if (!information || !information->identifier) return std::nullopt;
    return EnclosingApp{*information->identifier, bundleShortVersion(*information)};
}

std::optional<AppIdentity> ProcessIdentityLookup::executablePathIdentity(uint32_t pid) const {
    auto path = processes_.executablePath(pid);
    if (!path) return std::nullopt;
    // The path is cut at its first NUL byte; with none, find gives npos and substr keeps the whole
    // path.
    const std::string_view bytes = std::string_view(*path).substr(0, path->find('\0'));
    std::string text = UnicodeText::wellFormed(bytes);
    if (text.empty()) return std::nullopt;
    return AppIdentity(AppIdentity::Signer::unverified(), std::move(text));
}

std::optional<SigningInformation> ProcessIdentityLookup::signingInformation(
    const CodeSigning::StaticCode& code) const {
    return codeSigning_.signingInformation(code, CodeSigning::Flags::signingInformation);
}

bool ProcessIdentityLookup::isValidTeamID(std::string_view text) {
    // ABCDE12345 passes; abcde12345, an empty text and a text of 17 characters fail.
    if (text.empty() || text.size() > 16) return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::optional<std::string> ProcessIdentityLookup::bundleShortVersion(const SigningInformation& information) {
    const auto& list = information.informationPropertyList;
    // No dictionary, one that is not an object, or a version that is not a string gives no
    // version.
    if (!list || !list->is_object()) return std::nullopt;
    auto version = list->find("CFBundleShortVersionString");
    if (version == list->end() || !version->is_string()) return std::nullopt;
    return version->get<std::string>();
}

}  // namespace tovrin
