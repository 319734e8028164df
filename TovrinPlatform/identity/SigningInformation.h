#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrin {

// What a signature says about a piece of code. A fact the signature does not state is absent.
struct SigningInformation {
    // The path of the code's main executable.
    std::optional<std::string> mainExecutable;
    // The signing identifier (for an app, its bundle identifier).
    std::optional<std::string> identifier;
    // The developer team that signed it.
    std::optional<std::string> teamIdentifier;
    // The code's information dictionary ("CFBundleShortVersionString" and the like), as the
    // signature carries it: readers check the type of every value they take.
    std::optional<nlohmann::json> informationPropertyList;

    friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

}  // namespace tovrin
