#include "TovrinFilter/AllocatorSettings.h"

#include <malloc.h>

namespace tovrin {

// Large blocks (a list's text, its array of names, the arrays a trie is built in) are mapped on
// their own and given back to the system when freed. Left to itself the allocator raises that
// threshold to the size of each mapped block freed, so after the first list every later large
// block comes from its heaps, where what is freed stays resident: a replay's peak grows by half.
// The threshold stays fixed, at 1 MiB rather than the allocator's first 128 KiB: the peaks stay
// within 2 %, while the blocks in between (growing tables and buffers) reuse heap pages instead
// of faulting in fresh ones each time they are made.
void AllocatorSettings::apply() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedBlockThreshold)); }

}  // namespace tovrin
