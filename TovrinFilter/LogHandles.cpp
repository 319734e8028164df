#include "TovrinFilter/LogHandles.h"

#include <string>

#include "TovrinPlatform/JournalLogSink.h"
#include "TovrinPlatform/LogPrivacyMask.h"

namespace tovrin {

LogHandles::LogHandles(LogSink& sink, const LogSettings& settings, SignpostSink* signposts)
    : lifecycleLogger(std::string(subsystem), "lifecycle", sink, settings.maximumLevel("lifecycle")),
      flowLogger(std::string(subsystem), "flow", sink, settings.maximumLevel("flow")),
      verdictSignposter(std::string(subsystem), "verdict", signposts) {}

LogHandles& LogHandles::shared() {
    // Never destroyed: lines may still be written while the process exits.
    static LogHandles* const handles = [] {
        const LogSettings settings = LogSettings::fromEnvironment();
        static LogSink* const sink = JournalLogSink::forThisSystem(LogPrivacyMask::random(settings.showPrivate)).release();
        return new LogHandles(*sink, settings);
    }();
    return *handles;
}

}  // namespace tovrin
