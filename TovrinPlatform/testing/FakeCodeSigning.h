/*
 * Answers code-signing questions from two public tables: code maps a path to what its signature
 * states, and processes maps a pid to its pid version and code path. A process is found only when
 * both pid and version match, so a token with a stale version finds nothing. Running and static
 * checks both end at an entry of code, where check tests the requirement and, when asked, that the
 * content is intact. Counters and lists record the calls, and each fail flag makes its kind of
 * call return none.
 */
#pragma once

#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/SipHasher.h"
#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/identity/CodeSigning.h"

namespace tovrin {

// Code signatures from tables: code on disk by path, and running processes by id. Each call is
// counted, and each kind of call can be made to fail.
class FakeCodeSigning final : public CodeSigning {
  public:
    // A program (or bundle) on disk and what its signature says.
    struct Code {
        std::optional<std::string> identifier;
        std::optional<std::string> teamIdentifier;
        bool platform = false;
        std::optional<nlohmann::json> informationPropertyList;
        bool statesMainExecutable = true;  // the signing information names the path
        bool intact = true;                // the content matches the signature
    };
    struct Process {
        uint32_t pidVersion = 0;
        std::string path;  // of its code in `code`
    };

    // Looked up by std::string_view in staticCode(path) and by std::string elsewhere.
    absl::flat_hash_map<std::string, Code, KeyedHash, std::equal_to<>> code;
    absl::flat_hash_map<uint32_t, Process> processes;

    bool failGuestCode = false;
    bool failStaticCode = false;
    bool failSigningInformation = false;
    // Texts that compileRequirement refuses; every text, refused or not, is still appended to
    // compiledRequirements.
    absl::flat_hash_set<std::string, KeyedHash, std::equal_to<>> uncompilableRequirements;

    int guestCodeCalls = 0;
    int signingInformationCalls = 0;
    int runningValidityChecks = 0;
    std::vector<std::string> compiledRequirements;
    std::vector<std::string> staticCodePaths;
    std::vector<uint32_t> staticValidityFlags;

    // Adds a process running the code at path; yields its token.
    AuditToken::Bytes run(uint32_t pid, uint32_t pidVersion, std::string path, uint32_t uid = 501) {
        // A second run with the same pid replaces the entry, as a reused pid would.
        processes[pid] = Process{pidVersion, std::move(path)};
        return AuditToken::make(uid, pid, pidVersion);
    }

    std::optional<RunningCode> guestCode(std::span<const uint8_t> auditToken) override {
        ++guestCodeCalls;
        auto pid = AuditToken::word(auditToken, AuditToken::processWord);
        auto version = AuditToken::word(auditToken, AuditToken::processVersionWord);
        // The counter rises even when the call fails. A token without a pid, or one whose pid and
        // version are not in processes, gives none.
        if (failGuestCode || !pid || !process({*pid, *version})) return std::nullopt;
        return RunningCode{*pid, *version};
    }
    std::optional<StaticCode> staticCode(const RunningCode& running) override {
        const Process* found = process(running);
        // Not counted. The path comes from the process entry, whether or not code holds it.
        if (failStaticCode || !found) return std::nullopt;
        return StaticCode{found->path};
    }
    std::optional<StaticCode> staticCode(std::string_view path) override {
        staticCodePaths.emplace_back(path);
        // Every requested path is recorded, even while failing.
        if (failStaticCode || !code.contains(path)) return std::nullopt;
        return StaticCode{std::string(path)};
    }
    std::optional<SigningInformation> signingInformation(const StaticCode& at, uint32_t flags) override {
        ++signingInformationCalls;
        auto found = code.find(at.path);
        if (failSigningInformation) return std::nullopt;
        SigningInformation information;
        // Code missing from the table still gets information that names the path as its main
        // executable, with no identifier.
        if (found == code.end()) {
            information.mainExecutable = at.path;
            return information;
        }
        // When statesMainExecutable is false, mainExecutable stays unset.
        if (found->second.statesMainExecutable) information.mainExecutable = at.path;
        information.identifier = found->second.identifier;
        // Like the platform: the signer's facts only when asked for.
        if (flags & Flags::signingInformation) information.teamIdentifier = found->second.teamIdentifier;
        information.informationPropertyList = found->second.informationPropertyList;
        return information;
    }
    std::optional<CodeRequirement> compileRequirement(std::string_view text) override {
        compiledRequirements.emplace_back(text);
        if (uncompilableRequirements.contains(text)) return std::nullopt;
        return CodeRequirement::compile(text);
    }
    // A running check always tests content, whatever its flags. A process missing from the table
    // is noSuchCode, not notSigned.
    Status checkValidity(const RunningCode& running, uint32_t, const CodeRequirement& requirement) override {
        ++runningValidityChecks;
        const Process* found = process(running);
        if (!found) return Status::noSuchCode;
        return check(found->path, requirement, true);
    }
    Status checkValidity(const StaticCode& at, uint32_t flags, const CodeRequirement& requirement) override {
        staticValidityFlags.push_back(flags);
        // With doNotValidateExecutable set, the intact test is skipped, so an entry whose intact
        // is false still passes as ok.
        return check(at.path, requirement, !(flags & Flags::doNotValidateExecutable));
    }

  private:
    const Process* process(const RunningCode& running) const {
        auto found = processes.find(running.pid);
        if (found == processes.end() || found->second.pidVersion != running.pidVersion) return nullptr;
        return &found->second;
    }
    Status check(const std::string& path, const CodeRequirement& requirement, bool hashContent) const {
        auto found = code.find(path);
        // The order fixes the status: unsigned, meaning no entry or no identifier, comes first,
        // then a failed requirement, then a broken signature. Code that fails both its requirement
        // and its content test reports requirementFailed.
        if (found == code.end() || !found->second.identifier) return Status::notSigned;
        const Code& entry = found->second;
        if (!requirement.isSatisfiedBy(entry.platform, entry.identifier, entry.teamIdentifier))
            return Status::requirementFailed;
        if (hashContent && !entry.intact) return Status::invalidSignature;
        return Status::ok;
    }
};

}  // namespace tovrin
