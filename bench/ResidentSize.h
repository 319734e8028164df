#pragma once

// This benchmark program's own resident size, read from /proc/self/status.
#include <fstream>
#include <string>

namespace tovrin::bench {

// The present ("VmRSS") or the peak ("VmHWM") resident size of this process, in MiB.
inline double residentMiB(const std::string& field = "VmRSS") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// Starts a new peak ("VmHWM") at the resident size now.
inline void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tovrin::bench
