#include "TovrinFilter/LogHandles.h"

#include <cstdlib>
#include <string>

#include "TovrinPlatform/log/JournalLogSink.h"
#include "TovrinPlatform/log/LogPrivacyMask.h"

namespace tovrin {

LogHandles::LogHandles(LogSink& sink, const LogSettings& settings, SignpostSink* signposts)
    : lifecycleLogger(std::string(subsystem), "lifecycle", sink, settings.maximumLevel("lifecycle")),
      flowLogger(std::string(subsystem), "flow", sink, settings.maximumLevel("flow")),
      verdictSignposter(std::string(subsystem), "verdict", signposts) {}

LogHandles& LogHandles::shared() {
    // Never destroyed: lines may still be written while the process exits.
    static LogHandles* const handles = [] {
        const LogSettings settings = LogSettings::fromEnvironment();
        // systemd names the journal stream in JOURNAL_STREAM when the service's output goes
        // there; a program run by hand writes to its standard error, where its user looks.
        const char* journal = std::getenv("JOURNAL_STREAM") != nullptr ? JournalLogSink::socketPath : "";
        static LogSink* const sink =
            JournalLogSink::forThisSystem(LogPrivacyMask::random(settings.showPrivate), journal).release();
        return new LogHandles(*sink, settings);
    }();
    return *handles;
}

}  // namespace tovrin
