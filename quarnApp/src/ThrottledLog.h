// Bounded console output for one kind of repeated message.
//
// A fault that repeats on every frame or every scan (a frame error, a
// register timeout, a read-back mismatch) would flood the console. One
// ThrottledLog per kind of message prints the first line at once with its
// exact text, then at most one line per period; the lines dropped in
// between are counted, and the next printed line is followed by one line
// that says how many of that kind were suppressed.
#ifndef THROTTLED_LOG_H
#define THROTTLED_LOG_H

#include <cstddef>

#include "compilerDependencies.h"
#include "epicsMutex.h"

class ThrottledLog {
public:
    explicit ThrottledLog(double periodSeconds = 1.0);
    virtual ~ThrottledLog() = default;
    ThrottledLog(const ThrottledLog&) = delete;
    ThrottledLog& operator=(const ThrottledLog&) = delete;

    // printf-style; prints now or counts the line as suppressed; thread-safe.
    void print(const char* format, ...) EPICS_PRINTF_STYLE(2, 3);

    // Lines counted as suppressed since the last printed one.
    size_t suppressed() const;

protected:
    // The clock, seconds on any monotonic scale; a test replaces it.
    virtual double now() const;

private:
    const double m_period;
    mutable epicsMutex m_lock;
    bool m_printedBefore;
    double m_lastPrinted;
    size_t m_suppressed;
};

#endif
