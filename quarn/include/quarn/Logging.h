// Named loggers with one process-wide level.
#ifndef QUARN_LOGGING_H
#define QUARN_LOGGING_H

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace quarn {

class Logging;
using LoggingPtr = std::shared_ptr<Logging>;

// A message is printed when its level is at or above the global level.
// Lines go to standard output as "<name>: <message>\n" (unless quiet).
class Logging {
public:
    static const uint32_t Critical = 50;
    static const uint32_t Error    = 40;
    static const uint32_t Warning  = 30;
    static const uint32_t Info     = 20;
    static const uint32_t Debug    = 10;

    static LoggingPtr create(const std::string& name, bool quiet = false);
    Logging(const std::string& name, bool quiet);

    // Global level for every logger; the default is Warning.
    static void setLevel(uint32_t level);
    static uint32_t getLevel();

    void log(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void critical(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const std::string& name() const { return name_; }

private:
    void vlog(uint32_t level, const char* format, va_list args);
    std::string name_;
    bool quiet_;
};

}  // namespace quarn

#endif
