#include "TovrinFilter/AllocatorSettings.h"

#include <malloc.h>

namespace tovrin {

// Large blocks (a list's text, the arrays a trie is built in) are mapped on their own and given
// back to the system when freed. By default the allocator raises that threshold to the size of
// each mapped block freed, so after the first list's text the next lists' large blocks come from
// its heaps, where what is freed between them stays resident through the loading's peak.
void AllocatorSettings::apply() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mappedBlockThreshold)); }

}  // namespace tovrin
