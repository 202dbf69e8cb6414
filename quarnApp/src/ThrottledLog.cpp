// Bounded console output for one kind of repeated message.
#include "ThrottledLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "errlog.h"
#include "epicsGuard.h"
#include "epicsTime.h"

// Lets a line through when none was printed before or when at least m_period seconds have passed
// since the last printed one, and otherwise only counts it. print() reads now() first, decides and
// updates the shared state under m_lock, then formats and writes with the lock released.
ThrottledLog::ThrottledLog(double periodSeconds)
    : m_period(periodSeconds),
      m_printedBefore(false),
      m_lastPrinted(0.0),
      m_suppressed(0)
{
}

size_t ThrottledLog::suppressed() const
{
    epicsGuard<epicsMutex> guard(m_lock);
    return m_suppressed;
}

double ThrottledLog::now() const
{
    epicsTimeStamp stamp;
    if (epicsTimeGetMonotonic(&stamp) != 0)
        return 0.0;
    return stamp.secPastEpoch + stamp.nsec * 1e-9;
}

void ThrottledLog::print(const char* format, ...)
{
    const double at = now();
    size_t suppressedBefore;
    {
        epicsGuard<epicsMutex> guard(m_lock);
        // With a period of 1.0 and a line printed at 10.0, calls at 10.3 and 10.9 are counted, and
        // one at 11.0 prints and reports 2.
        if (m_printedBefore && at - m_lastPrinted < m_period) {
            ++m_suppressed;
            return;
        }
        m_printedBefore = true;
        m_lastPrinted = at;
        suppressedBefore = m_suppressed;
        m_suppressed = 0;
    }

    // Formatted outside the lock; the line and its count go out in one write
    // so that another thread's output cannot come between them.
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
    // formatting.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    if (suppressedBefore > 0) {
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        char note[96];
        std::snprintf(note, sizeof note, "... %zu more like this suppressed\n", suppressedBefore);
        text += note;
    }
    errlogPrintf("%s", text.c_str());
}
