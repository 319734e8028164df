#pragma once

namespace tovrin {

// Whether a flow's verdicts asked for reports, and when it last sent statistics.
struct FlowReporting {
    bool reports = false;
    bool statistics = false;
    double lastReport = 0;

    // A verdict asked for reports (with statistics or not) at `now`.
    void ask(bool withStatistics, double now) {
        if (!reports) lastReport = now;
        reports = true;
        statistics = statistics || withStatistics;
    }
    // Statistics are due at `now`, `interval` seconds after the last; marks them sent.
    bool statisticsDue(double now, double interval) {
        if (!reports || !statistics || now - lastReport < interval) return false;
        lastReport = now;
        return true;
    }
};

}  // namespace tovrin
