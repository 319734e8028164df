#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrinPlatform/identity/CodeRequirement.h"
#include "TovrinPlatform/identity/SigningInformation.h"

namespace tovrin {

// The code-signing services the filter asks who wrote a program: the running code of a process,
// the code on disk behind it or at a path, what its signature says, and whether the code is
// intact and satisfies a requirement. Calls may read and hash files, so they never run on the
// thread that answers a flow.
class CodeSigning {
  public:
    // Flags of the calls, with the platform's values.
    struct Flags {
        static constexpr uint32_t none = 0;
        // signingInformation: include the signer's facts (the team identifier among them).
        static constexpr uint32_t signingInformation = 2;
        // checkValidity of code on disk: trust the executable without hashing it...
        static constexpr uint32_t doNotValidateExecutable = 2;
        // ...and the bundle's other files likewise.
        static constexpr uint32_t doNotValidateResources = 4;
        // Basic validation only, for checks made while a flow waits.
        static constexpr uint32_t basicValidation = doNotValidateExecutable | doNotValidateResources;
    };

    // The outcome of a validity check; only `ok` passes.
    enum class Status : int32_t {
        ok = 0,
        noSuchCode,         // the process is gone, or nothing is at the path
        notSigned,          // no signature covers the code
        invalidSignature,   // the code does not match its signature
        requirementFailed,  // signed and intact, but not as the requirement asks
    };

    // A running process, named by the two words of its audit token that tell it apart.
    struct RunningCode {
        uint32_t pid = 0;
        uint32_t pidVersion = 0;
        friend bool operator==(const RunningCode&, const RunningCode&) = default;
    };
    // Code on disk, by its path with links resolved.
    struct StaticCode {
        std::string path;
        friend bool operator==(const StaticCode&, const StaticCode&) = default;
    };

    virtual ~CodeSigning() = default;

    // The running code of the process an audit token names; none when there is none (also when
    // the token is not 32 bytes long, or its process id now belongs to another process).
    virtual std::optional<RunningCode> guestCode(std::span<const uint8_t> auditToken) = 0;
    // The code on disk that a process was started from.
    virtual std::optional<StaticCode> staticCode(const RunningCode& code) = 0;
    // The code at a path; none when nothing is there.
    virtual std::optional<StaticCode> staticCode(std::string_view path) = 0;
    // What the code's signature says; unsigned code states only its main executable.
    virtual std::optional<SigningInformation> signingInformation(const StaticCode& code, uint32_t flags) = 0;
    // A requirement from its text; none for any text that is not one of the known forms.
    virtual std::optional<CodeRequirement> compileRequirement(std::string_view text) = 0;
    // Whether the running image (not the file now at its path) is intact and satisfies the requirement.
    virtual Status checkValidity(const RunningCode& code, uint32_t flags, const CodeRequirement& requirement) = 0;
    // The same for code on disk.
    virtual Status checkValidity(const StaticCode& code, uint32_t flags, const CodeRequirement& requirement) = 0;
};

}  // namespace tovrin
