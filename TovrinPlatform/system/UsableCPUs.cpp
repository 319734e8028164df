/*
 * Counts the CPUs in this process's affinity mask, and falls back to the hardware thread count
 * when that mask cannot be read.
 */
#include "TovrinPlatform/system/UsableCPUs.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tovrin {

int UsableCPUs::count() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0
                         ? CPU_COUNT(&usable)
                         : static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may report 0 when unknown; the floor keeps the answer at least 1.
    return std::max(cpus, 1);
}

}  // namespace tovrin
