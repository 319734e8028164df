#pragma once

#include <string>
#include <unistd.h>

#include "TovrinPlatform/log/LogPrivacyMask.h"
#include "TovrinPlatform/log/LogSink.h"

namespace tovrin {

// Writes each line to a file descriptor (standard error unless told otherwise) as
// "[subsystem:category] level: message" and a line feed, in one write, so that lines of
// different threads do not interleave.
class StandardErrorLogSink final : public LogSink {
  public:
    explicit StandardErrorLogSink(LogPrivacyMask mask, int descriptor = STDERR_FILENO)
        : mask_(mask), descriptor_(descriptor) {}

    void write(const LogRecord& record) override;

    static std::string line(const LogRecord& record, const LogPrivacyMask& mask);

  private:
    LogPrivacyMask mask_;
    int descriptor_;
};

}  // namespace tovrin
