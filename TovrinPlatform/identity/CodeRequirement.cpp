/*
 * Parses requirement text by removing exact prefixes from the front of a view and checking the
 * quoted values between them, and accepts only a text that matches completely. `isSatisfiedBy`
 * then compares the signing facts with the parsed form.
 */
#include "TovrinPlatform/identity/CodeRequirement.h"

namespace tovrin {

namespace {

bool isLetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Reads `"value"` from the front of text when every character of value passes `allowed`.
template <class Allowed>
std::optional<std::string> quoted(std::string_view& text, Allowed allowed) {
    if (text.empty() || text.front() != '"') return std::nullopt;
    const size_t close = text.find('"', 1);
    // An empty value such as "" (closing quote at 1) or a missing closing quote fails. The text
    // moves past the closing quote only on success.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view value = text.substr(1, close - 1);
    for (char c : value) {
        if (!allowed(c)) return std::nullopt;
    }
    text.remove_prefix(close + 1);
    return std::string(value);
}

bool consume(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
    if (text == "anchor apple") return CodeRequirement{Platform{}};
    if (!consume(text, "anchor apple generic and ")) return std::nullopt;
    const auto identifierCharacter = [](char c) { return isLetterOrDigit(c) || c == '.' || c == '-'; };
    std::optional<std::string> identifier;
    if (consume(text, "identifier ")) {
        identifier = quoted(text, identifierCharacter);
        // The identifier clause is optional, but once it begins it must be followed by " and "
        // before the certificate clause.
        if (!identifier || !consume(text, " and ")) return std::nullopt;
    }
    if (!consume(text, "certificate leaf[subject.OU] = ")) return std::nullopt;
    auto teamID = quoted(text, isLetterOrDigit);
    // Any characters left after the team's closing quote reject the whole text.
    if (!teamID || !text.empty()) return std::nullopt;
    if (identifier) return CodeRequirement{App{std::move(*identifier), std::move(*teamID)}};
    return CodeRequirement{Team{std::move(*teamID)}};
}

bool CodeRequirement::isSatisfiedBy(bool isPlatformCode, const std::optional<std::string>& identifier,
                                    const std::optional<std::string>& teamID) const {
    if (std::holds_alternative<Platform>(form)) return isPlatformCode;
    // An absent team identifier compares unequal to every string, so code without one never
    // satisfies the Team or App form.
    if (auto* team = std::get_if<Team>(&form)) return teamID == team->teamID;
    const auto& app = std::get<App>(form);
    return identifier == app.identifier && teamID == app.teamID;
}

}  // namespace tovrin
