// One line per figure for the summary table that tools/run-benchmarks.sh
// prints after all benchmarks: figure, value, unit, baseline and its value
// (measured in the same run), ratio, and the goal it is held against.
#ifndef MARLO_BENCH_SUMMARY_H
#define MARLO_BENCH_SUMMARY_H

#include <cstdio>

inline void summaryLine(const char* figure, double value, const char* unit, const char* baseline,
                        double baselineValue, const char* goal) {
    const double ratio = baselineValue > 0 ? value / baselineValue : 0.0;
    std::printf("SUMMARY\t%s\t%.3f\t%s\t%s\t%.3f\t%.2f\t%s\n", figure, value, unit, baseline, baselineValue, ratio,
                goal);
    std::fflush(stdout);
}

#endif
