#pragma once

#include "TovrinFilter/FilterRuntime.h"
#include "TovrinFilter/LogHandles.h"
#include "TovrinPlatform/system/ApplicationSupport.h"
#include "TovrinPlatform/system/BundleSettings.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/FakeHttpsClient.h"
#include "TovrinPlatform/testing/ManualClock.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "TovrinPlatform/testing/ManualScheduler.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "fuzz/support/InMemoryTemporaryFolders.h"
#include "tests/support/FilterBundle.h"

namespace tovrin::fuzz {

// A filter runtime of its own over a fresh storage folder in memory, driven by hand: the list
// queue and the scheduler run work only in settle(), the clock moves only when told, and no
// download is ever answered.
struct ManualRuntime {
    // Runs list work and started tasks until neither has any left.
    void settle() {
        while (listQueue.runAll() + scheduler.runReady() > 0) {
        }
    }

    InMemoryTemporaryFolders inMemory;
    TemporaryFolder folder;
    LinuxFileSystem files;
    ApplicationSupport support{files, folder.path() / "support"};
    ManualClock clock;
    CapturingLogSink sink;
    LogHandles log{sink};
    ManualQueue listQueue{"Tovrin.filter.blocklists"};
    ManualScheduler scheduler{clock};
    FakeHttpsClient https;
    BundleSettings bundle = test::filterBundle();
    FilterRuntime runtime{FilterRuntime::Platform{clock, listQueue, scheduler, log, support, bundle, https}};
};

}  // namespace tovrin::fuzz
