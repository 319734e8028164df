#pragma once

// Reads written property lists back with tools that share no code with the writer: xmllint checks
// that the document is well-formed XML, and Python's plistlib reads it as a property list.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tests/support/ExternalTools.h"

namespace tovrin::test {

// Dates become "YYYY-MM-DDTHH:MM:SSZ" texts and data hexadecimal texts, so that the whole property
// list fits in JSON.
constexpr const char* plistToJSON = R"PY(
import base64, datetime, json, plistlib, sys
def other(value):
    if isinstance(value, datetime.datetime):
        return value.strftime('%Y-%m-%dT%H:%M:%SZ')
    if isinstance(value, bytes):
        return value.hex()
    raise TypeError(type(value))
with open(sys.argv[1], 'rb') as f:
    print(json.dumps(plistlib.load(f), default=other))
)PY";

// None when a tool is missing (the caller skips); fails the test when either tool refuses the document.
inline std::optional<nlohmann::json> readBack(const std::string& document) {
    if (!hasTool("xmllint") || !hasTool("python3")) return std::nullopt;
    TemporaryFile file(document);
    const CommandResult lint = runCommand("xmllint --noout '" + file.path() + "' 2>&1");
    EXPECT_EQ(lint.status, 0) << "xmllint refused the document: " << lint.output << "\n" << document;

    TemporaryFile script(plistToJSON);
    const CommandResult read = runCommand("python3 '" + script.path() + "' '" + file.path() + "'");
    EXPECT_EQ(read.status, 0) << "plistlib refused the document:\n" << document;
    if (read.status != 0) return nlohmann::json();
    return nlohmann::json::parse(read.output);
}

}  // namespace tovrin::test
