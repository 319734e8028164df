#pragma once

#include "TovrinPlatform/log/LogRecord.h"

namespace tovrin {

// Where the lines of the log handles go: the system journal, standard error, or a capturing
// double in tests. Called from any thread, only for lines whose level is switched on.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

}  // namespace tovrin
