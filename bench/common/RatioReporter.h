// Console reporter that remembers each benchmark's time per iteration, so
// that main() can print ratios against a baseline of the same run.
#ifndef QUARN_BENCH_RATIO_REPORTER_H
#define QUARN_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>

#include "Summary.h"

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    // A benchmark run with repetitions is kept as the median of them (it
    // comes after the repetitions), so that a neighbour's burst in one
    // repetition moves its figure little.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Iteration)
                nanoseconds_[run.benchmark_name()] = ns;
            else if (run.aggregate_name == "median")
                nanoseconds_[run.run_name.str()] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "<label>: 12340.0 ns per op, baseline <base>: 45.60 ns, ratio 270.6x"; false when
    // either benchmark did not run (filtered out or failed).
    // `goal` (for the summary table) says what the figure is held against.
    bool printRatio(const char* label, const std::string& measured, const std::string& baseline,
                    const char* goal = "-") const {
        auto m = nanoseconds_.find(measured), b = nanoseconds_.find(baseline);
        if (m == nanoseconds_.end() || b == nanoseconds_.end() || b->second <= 0) return false;
        printf("%s: %.1f ns per op, baseline %s: %.2f ns, ratio %.1fx\n", label, m->second,
               baseline.c_str(), b->second, m->second / b->second);
        summaryLine(label, m->second / 1000.0, "us", baseline.c_str(), b->second / 1000.0, goal);
        return true;
    }
    double nanoseconds(const std::string& name) const {
        auto m = nanoseconds_.find(name);
        return m == nanoseconds_.end() ? 0.0 : m->second;
    }

private:
    std::map<std::string, double> nanoseconds_;
};

#define QUARN_BENCH_MAIN(ratios)                                   \
    int main(int argc, char** argv) {                              \
        benchmark::Initialize(&argc, argv);                        \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))    \
            return 1;                                              \
        RatioReporter reporter;                                    \
        benchmark::RunSpecifiedBenchmarks(&reporter);              \
        ratios(reporter);                                          \
        benchmark::Shutdown();                                     \
        return 0;                                                  \
    }

#endif
