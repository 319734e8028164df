#pragma once

#include "TovrinPlatform/provider/ReportFrequency.h"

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
    // What a verdict (for a new flow or for its data) asks of reports, at `now`.
    template <typename Verdict>
    void follow(const Verdict& verdict, double now) {
        if (verdict.shouldReport) ask(verdict.statisticsReportFrequency != ReportFrequency::none, now);
    }
    // Statistics are due at `now`, `interval` seconds after the last; marks them sent.
    bool statisticsDue(double now, double interval) {
        if (!reports || !statistics || now - lastReport < interval) return false;
        lastReport = now;
        return true;
    }
};

}  // namespace tovrin
