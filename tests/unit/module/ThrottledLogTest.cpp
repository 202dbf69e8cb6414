// Bounded console output: one line per period and kind, suppressed lines counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ModuleFixtures.h"
#include "ThrottledLog.h"

namespace {

using quarn_test::capture;
using quarn_test::lines;

// A log whose clock the test sets.
class SteppedLog : public ThrottledLog {
public:
    explicit SteppedLog(double period = 1.0) : ThrottledLog(period) {}
    std::atomic<double> clock{100.0};

protected:
    double now() const override { return clock.load(); }
};

TEST(ThrottledLog, FirstLineKeepsItsTextAndRepeatsWithinThePeriodAreCounted) {
    SteppedLog log;
    // Each step: the time of the call, the line, what the console shows after it.
    struct Step {
        double at;
        const char* line;
        std::vector<std::string> shown;
    };
    const std::vector<Step> steps = {
        {100.0, "timeout on %s\n", {"timeout on first"}},
        {100.2, "timeout on %s\n", {}},
        {100.9, "timeout on %s\n", {}},
        {101.0, "timeout on %s\n", {"timeout on fourth", "... 2 more like this suppressed"}},
        {101.5, "timeout on %s\n", {}},
        {103.0, "timeout on %s\n", {"timeout on sixth", "... 1 more like this suppressed"}},
        // A quiet period: the next line has nothing to report as suppressed.
        {110.0, "timeout on %s\n", {"timeout on seventh"}},
        // A line without its own line end still gets the count on a line of its own.
        {110.1, "no newline %s", {}},
        {111.2, "no newline %s", {"no newline ninth", "... 1 more like this suppressed"}},
    };
    const char* const names[] = {"first", "second", "third", "fourth", "fifth",
                                 "sixth", "seventh", "eighth", "ninth"};
    for (size_t i = 0; i < steps.size(); ++i) {
        log.clock = steps[i].at;
        const std::string out = capture([&] { log.print(steps[i].line, names[i]); }).err;
        EXPECT_EQ(steps[i].shown, lines(out)) << "step " << i << " at " << steps[i].at
                                              << ", output: \"" << out << "\"";
    }
}

TEST(ThrottledLog, EachKindHasItsOwnPeriod) {
    SteppedLog timeouts;
    SteppedLog mismatches;
    const std::string out = capture([&] {
        timeouts.print("timeout\n");
        mismatches.print("mismatch\n");
        timeouts.print("timeout\n");
        mismatches.print("mismatch\n");
    }).err;
    EXPECT_EQ((std::vector<std::string>{"timeout", "mismatch"}), lines(out));
    EXPECT_EQ(1u, timeouts.suppressed());
    EXPECT_EQ(1u, mismatches.suppressed());
}

TEST(ThrottledLog, ConcurrentCallersLoseNoCountAndPrintOneLine) {
    SteppedLog log;
    const int threads = 8;
    const int perThread = 2000;
    const std::string out = capture([&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t)
            callers.emplace_back([&log, t] {
                for (int i = 0; i < perThread; ++i) log.print("fault from %d\n", t);
            });
        for (auto& caller : callers) caller.join();
    }).err;
    ASSERT_EQ(1u, lines(out).size()) << out;
    EXPECT_EQ(size_t(threads * perThread - 1), log.suppressed());

    log.clock = 101.0;
    const std::string next = capture([&] { log.print("fault again\n"); }).err;
    EXPECT_EQ((std::vector<std::string>{"fault again", "... " +
                                        std::to_string(threads * perThread - 1) +
                                        " more like this suppressed"}),
              lines(next));
}

TEST(ThrottledLog, OnTheRealClockEveryCallIsPrintedOrCounted) {
    ThrottledLog log;  // one second
    const int calls = 1000;
    const std::string out = capture([&] {
        for (int i = 0; i < calls; ++i) log.print("line %d\n", i);
    }).err;
    const std::vector<std::string> shown = lines(out);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ("line 0", shown.front());
    // However the calls fell on the clock, none is lost: printed lines plus
    // the counts reported plus the ones still pending make up every call.
    size_t accounted = log.suppressed();
    for (const std::string& line : shown) {
        size_t count = 0;
        if (std::sscanf(line.c_str(), "... %zu more like this suppressed", &count) == 1)
            accounted += count;
        else
            ++accounted;
    }
    EXPECT_EQ(size_t(calls), accounted) << out;
}

}  // namespace
