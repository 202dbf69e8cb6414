// A test process that dies of a fatal signal says where: the signal, the
// case that ran and the stack, on standard error, before it dies of the
// same signal (so that ctest still reports the crash). A crash seen once on
// a CI machine is then a stack to read rather than a line "SegFault".
// Sanitizer builds keep their own, better report.
#ifndef QUARN_TEST_CRASH_REPORT_H
#define QUARN_TEST_CRASH_REPORT_H

#include <csignal>
#include <cstring>

#include <execinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_TEST_SANITIZED 1
#endif
#endif

namespace quarn_test {

// Standard error as the process started: a case may have sent fd 2 to a
// file of its own while it captures what the IOC prints.
inline int& reportFd()
{
    static int fd = STDERR_FILENO;
    return fd;
}

inline void writeText(const char* text)
{
    const ssize_t ignored = write(reportFd(), text, std::strlen(text));
    (void)ignored;
}

// Only what may be done in a signal handler, apart from reading the
// running case's name (a fixed string by then).
inline void reportFatalSignal(int signal)
{
    writeText("\n*** fatal signal ");
    writeText(strsignal(signal));
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        writeText(" in ");
        writeText(info->test_suite_name());
        writeText(".");
        writeText(info->name());
    }
    writeText(", stack:\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), reportFd());
    std::signal(signal, SIG_DFL);
    raise(signal);
}

inline void reportCrashes()
{
#ifndef QUARN_TEST_SANITIZED
    // backtrace() loads its unwinder on first use: not in the handler.
    void* frame;
    backtrace(&frame, 1);
    reportFd() = dup(STDERR_FILENO);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = reportFatalSignal;
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(signal, &action, nullptr);
#endif
}

}  // namespace quarn_test

#endif
