// The first checksum of a large executable, as when a 100 MB program starts for the first time: the
// file is in the page cache, so this is the reading and hashing itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <fstream>
#include <random>
#include <vector>

#include "TovrinPlatform/identity/ImageDigests.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace {

using namespace tovrin;

void firstHashOf100MB(benchmark::State& state, FileDigest::Algorithm algorithm) {
    TemporaryFolder folder;
    const auto path = folder.path() / "program";
    {
        std::vector<char> block(1 << 20);
        std::mt19937_64 random(42);
        std::ofstream file(path, std::ios::binary);
        for (int i = 0; i < 100; ++i) {
            for (auto& byte : block) byte = static_cast<char>(random());
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) {
        ImageDigests digests;  // nothing cached yet
        benchmark::DoNotOptimize(digests.digest(file.get(), algorithm));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * (1 << 20));
}
BENCHMARK_CAPTURE(firstHashOf100MB, sha256, FileDigest::Algorithm::sha256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstHashOf100MB, md5, FileDigest::Algorithm::md5)->Unit(benchmark::kMillisecond);

}  // namespace
