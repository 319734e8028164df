#include "TovrinFilter/AllocatorSettings.h"

#include <malloc.h>

namespace tovrin {

// Large blocks (a list's text, its array of names, the arrays a trie is built in) are mapped on
// their own and given back to the system when freed. Left to itself the allocator raises that
// threshold to the size of each mapped block freed, so after the first list every later large
// block comes from its heaps, where what is freed stays resident. The threshold stays fixed, at
// 1 MiB rather than the allocator's first 128 KiB: the blocks in between (growing tables and
// buffers) reuse heap pages instead of faulting in fresh ones each time they are made.
//
// The figures are FilterProcessBench's: its replay of 100,000 flows of a busy desktop's traffic
// (1.3 million packets of TLS, DNS and QUIC flows, about ninety connections open at once) over
// eight lists of 200,000 names, and its start with those lists. Left to the allocator, the
// replay's peak grows by a quarter (163 MiB against 130); against 128 KiB, 1 MiB keeps it within
// 1 % with 3 % fewer page faults, and the start's peak and faults are the same.
void AllocatorSettings::apply() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedBlockThreshold)); }

}  // namespace tovrin
