/*
 * Decodes and names the raw result codes of a rules change. It also builds a client's code
 * requirement text from an identifier and a team, after checking that both hold only allowed ASCII
 * bytes.
 */
#include "TovrinCore/TovrinXPC.h"

#include <algorithm>

namespace tovrin {

namespace {

bool isASCIILetterOrDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<TovrinXPC::SetRulesResult> TovrinXPC::setRulesResult(int64_t rawValue) {
    switch (rawValue) {
        case 0: return SetRulesResult::saved;
        case 1: return SetRulesResult::conflict;
        case 2: return SetRulesResult::notSaved;
        default: return std::nullopt;
    }
}

std::string_view TovrinXPC::name(SetRulesResult result) {
    switch (result) {
        case SetRulesResult::saved: return "saved";
        case SetRulesResult::conflict: return "conflict";
        case SetRulesResult::notSaved: return "notSaved";
    }
    // This line is reached only for a value outside the three enumerators, such as one cast from
    // an unchecked int64_t.
    return "notSaved";
}

std::optional<std::string> TovrinXPC::requirement(std::string_view identifier, std::string_view teamID) {
    // Bytes are tested one by one: every byte of a non-ASCII scalar fails the ASCII tests.
    if (teamID.empty() || !std::all_of(teamID.begin(), teamID.end(), isASCIILetterOrDigit)) return std::nullopt;
    const auto identifierByte = [](char c) { return isASCIILetterOrDigit(c) || c == '.' || c == '-'; };
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), identifierByte)) {
        return std::nullopt;
    }
    // Both values go in without escaping, which the byte checks above allow: identifier "a.b" and
    // team "T1" end in identifier "a.b" and certificate leaf[subject.OU] = "T1".
    std::string text = "anchor apple generic and identifier \"";
    text.append(identifier);
    text.append("\" and certificate leaf[subject.OU] = \"");
    text.append(teamID);
    text.push_back('"');
    return text;
}

}  // namespace tovrin
