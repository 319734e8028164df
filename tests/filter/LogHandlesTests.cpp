/*
 * Checks that the filter's log handles send entries to the sink under the filter subsystem, each
 * with its own category, and that the settings switch levels on per category. It also checks that
 * the process-wide handles are a single instance with info and debug off by default.
 */
#include <gtest/gtest.h>

#include "TovrinFilter/LogHandles.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"

namespace tovrin {
namespace {

TEST(LogHandlesTests, HandlesNameTheFilterSubsystemAndTheirCategories) {
    CapturingLogSink sink;
    // "flow=debug" switches debug on for the flow category only, so lifecycle keeps its default
    // level.
    LogHandles handles(sink, LogSettings::parse("flow=debug", ""), &sink);
    handles.lifecycleLogger.log("startFilter");
    handles.flowLogger.debug("dns answer with %{public}ld addresses", 1);
    handles.lifecycleLogger.info("not switched on for lifecycle");
    { const auto interval = handles.verdictSignposter.interval("newFlow"); }

    const auto entries = sink.entries();
    // The default-level lifecycle line and the flow debug line are kept, while lifecycle info is
    // filtered out; the signpost is recorded apart from the log entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "Tovrin.filter");
    EXPECT_EQ(entries[0].category, "lifecycle");
    EXPECT_EQ(entries[1].category, "flow");
    EXPECT_EQ(sink.signposts().at(0).category, "verdict");
    EXPECT_EQ(sink.signposts().at(0).name, "newFlow");
}

TEST(LogHandlesTests, TheSharedHandlesAreOneInstanceWithInfoAndDebugOff) {
    LogHandles& first = LogHandles::shared();
    EXPECT_EQ(&first, &LogHandles::shared());
    // The environment variable can switch levels on, so the default-off check runs only when it is
    // unset.
    if (std::getenv("TOVRIN_LOG_LEVEL") == nullptr) {
        EXPECT_FALSE(first.flowLogger.isEnabled(LogLevel::info));
        EXPECT_FALSE(first.flowLogger.isEnabled(LogLevel::debug));
    }
    EXPECT_TRUE(first.lifecycleLogger.isEnabled(LogLevel::error));
}

}  // namespace
}  // namespace tovrin
