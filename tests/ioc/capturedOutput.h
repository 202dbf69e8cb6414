// Captures what the module prints on standard output and error (file
// descriptors 1 and 2) while a test step runs.
#ifndef QUARN_TEST_CAPTURED_OUTPUT_H
#define QUARN_TEST_CAPTURED_OUTPUT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "errlog.h"

namespace quarn_test {

// errlog as the IOC executable sets it up, lines of up to 1 KiB; before
// anything logs.
inline void errlogWithLongLines()
{
    static const int ready = errlogInit2(64 * 1024, 1024);
    (void)ready;
}

// Everything written to file descriptors 1 and 2 while it lives.
class CapturedOutput {
public:
    CapturedOutput()
    {
        errlogWithLongLines();
        errlogFlush();
        std::fflush(stdout);
        std::fflush(stderr);
        char path[] = "/tmp/quarntest-XXXXXX";
        m_fd = mkstemp(path);
        unlink(path);
        m_savedOut = dup(1);
        m_savedErr = dup(2);
        dup2(m_fd, 1);
        dup2(m_fd, 2);
    }
    ~CapturedOutput() { finish(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Ends the capture (the first time) and returns what was written.
    const std::string& text()
    {
        finish();
        return m_text;
    }

private:
    void finish()
    {
        if (m_fd < 0)
            return;
        // Messages that go through errlog are printed by its own thread.
        errlogFlush();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_savedOut, 1);
        dup2(m_savedErr, 2);
        close(m_savedOut);
        close(m_savedErr);
        lseek(m_fd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_fd, buffer, sizeof(buffer))) > 0)
            m_text.append(buffer, static_cast<size_t>(n));
        close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    int m_savedOut = -1;
    int m_savedErr = -1;
    std::string m_text;
};

inline size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

}  // namespace quarn_test

#endif
