#pragma once

#include <string>

#include "TovrinPlatform/log/LogPrivacyMask.h"
#include "TovrinPlatform/log/LogRecord.h"

namespace tovrin {

// The message text of a record: its format with every conversion replaced by its value. Texts
// are shown as they are, integers in decimal (16- and 32-bit unsigned values as such), booleans
// as "true" or "false", private texts through the mask, "%%" as "%". Control characters inside
// a value are written as "\xNN", so no value (an executable path, an error text) can break a
// line in two or forge another.
struct LogLine {
    static std::string message(const LogRecord& record, const LogPrivacyMask& mask);
};

}  // namespace tovrin
