#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin {

// A compiled code requirement: a test that signed code must pass. Only the three forms the filter
// writes are understood; any other text fails to compile rather than being read loosely:
//   anchor apple                                                    platform code
//   anchor apple generic and certificate leaf[subject.OU] = "T"     code of developer team T
//   anchor apple generic and identifier "I" and certificate leaf[subject.OU] = "T"
//                                                                   code I of developer team T
// Quoted team identifiers hold ASCII letters and digits; identifiers also "." and "-".
struct CodeRequirement {
    struct Platform {
        friend bool operator==(const Platform&, const Platform&) = default;
    };
    struct Team {
        std::string teamID;
        friend bool operator==(const Team&, const Team&) = default;
    };
    struct App {
        std::string identifier;
        std::string teamID;
        friend bool operator==(const App&, const App&) = default;
    };

    std::variant<Platform, Team, App> form;

    static std::optional<CodeRequirement> compile(std::string_view text);

    // Whether code with these signing facts passes.
    bool isSatisfiedBy(bool isPlatformCode, const std::optional<std::string>& identifier,
                       const std::optional<std::string>& teamID) const;

    friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;
};

}  // namespace tovrin
