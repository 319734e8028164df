#pragma once

namespace tovrin {

// The CPUs this process may run on: its affinity, which a service manager, a container or taskset
// may narrow below the machine's count.
struct UsableCPUs {
    // At least 1.
    static int count();
};

}  // namespace tovrin
