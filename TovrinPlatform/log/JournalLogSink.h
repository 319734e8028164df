#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TovrinPlatform/log/LogPrivacyMask.h"
#include "TovrinPlatform/log/LogSink.h"

namespace tovrin {

// Writes lines to the systemd journal, one entry per line with the message, its priority and the
// handle's subsystem and category as the fields TOVRIN_SUBSYSTEM and TOVRIN_CATEGORY, so that
// `journalctl TOVRIN_CATEGORY=flow` shows one category. Levels map to syslog priorities: error
// to err (3), default to notice (5), info to info (6), debug to debug (7).
class JournalLogSink final : public LogSink {
  public:
    static constexpr const char* socketPath = "/run/systemd/journal/socket";

    explicit JournalLogSink(LogPrivacyMask mask) : mask_(mask) {}

    void write(const LogRecord& record) override;

    // The entry's fields, each "NAME=value".
    static std::vector<std::string> fields(const LogRecord& record, const LogPrivacyMask& mask);
    static int priority(LogLevel level);

    // The journal when its socket exists at `journalSocket`, else standard error.
    static std::unique_ptr<LogSink> forThisSystem(LogPrivacyMask mask, const char* journalSocket = socketPath);

  private:
    LogPrivacyMask mask_;
};

}  // namespace tovrin
