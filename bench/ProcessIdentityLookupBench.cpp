// Identifying a process from its code signature on this machine, as the identity queue does once
// per new process: a running Debian program (platform code by its package's checksum) whose image
// was hashed before, so the lookup pays the /proc reads, the index and trust-store probes and the
// requirement checks, not the hashing.
#include <benchmark/benchmark.h>

#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/identity/LinuxCodeSigning.h"
#include "TovrinPlatform/identity/LinuxProcessInfo.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace tovrin;

void identityOfARunningDebianProgram(benchmark::State& state) {
    CapturingLogSink sink;
    Logger log("Tovrin.filter", "lifecycle", sink);
    TemporaryFolder trust;
    DebianPackageIndex packages(DebianPackageIndex::defaultDatabase, log);
    LinuxCodeSigning signing(trust.path().string(), packages, log);
    LinuxProcessInfo processes;
    ProcessIdentityLookup lookup(signing, processes);
    test::ChildProcess sleeper("/usr/bin/sleep", {"infinity"});
    const auto token = processes.auditToken(sleeper.id());
    if (!token || !lookup.codeSigningIdentity(*token)) {
        state.SkipWithError("no running Debian program to identify");
        return;
    }
    const uint64_t hashed = signing.digests().computations();
    for (auto _ : state) {
        auto identity = lookup.codeSigningIdentity(*token);
        benchmark::DoNotOptimize(identity);
    }
    if (signing.digests().computations() != hashed) state.SkipWithError("the image was hashed again");
}
BENCHMARK(identityOfARunningDebianProgram)->Unit(benchmark::kMicrosecond);

// Building the index of every installed package's files from dpkg's database, as happens in the
// background at start and after each change of the database.
void packageIndexOfThisMachine(benchmark::State& state) {
    CapturingLogSink sink;
    Logger log("Tovrin.filter", "lifecycle", sink);
    for (auto _ : state) {
        DebianPackageIndex index(DebianPackageIndex::defaultDatabase, log);
        benchmark::DoNotOptimize(index.file("/usr/bin/env"));
    }
}
BENCHMARK(packageIndexOfThisMachine)->Unit(benchmark::kMillisecond);

}  // namespace
