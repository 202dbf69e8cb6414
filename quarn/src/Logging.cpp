/*
 * Prints printf-style messages to stdout behind the logger's name when they reach a level shared
 * by the whole process. The level functions all pass their arguments through vlog, which drops
 * messages of quiet loggers and those below the level before formatting.
 */
#include "quarn/Logging.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace quarn {

namespace {
// The one process-wide level that every logger compares against.
std::atomic<uint32_t>& globalLevel() {
    // Built on first use, so static initializers in other files can already log or set the level.
    static std::atomic<uint32_t> level{Logging::Warning};
    return level;
}
}  // namespace

LoggingPtr Logging::create(const std::string& name, bool quiet) {
    return std::make_shared<Logging>(name, quiet);
}

Logging::Logging(const std::string& name, bool quiet) : name_(name), quiet_(quiet) {}

void Logging::setLevel(uint32_t level) { globalLevel().store(level); }
uint32_t Logging::getLevel() { return globalLevel().load(); }

void Logging::vlog(uint32_t level, const char* format, va_list args) {
    if (quiet_ || level < getLevel()) return;
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int length = vsnprintf(small, sizeof(small), format, args);
    if (length >= 0 && static_cast<size_t>(length) >= sizeof(small)) {
        // length excludes the terminator: 512 characters already miss the 512-byte buffer and get
        // 513 bytes here.
        std::vector<char> large(static_cast<size_t>(length) + 1);
        vsnprintf(large.data(), large.size(), format, copy);
        printf("%s: %s\n", name_.c_str(), large.data());
    } else if (length >= 0) {
        printf("%s: %s\n", name_.c_str(), small);   // one call keeps the line whole
    }
    va_end(copy);
    fflush(stdout);
}

// va_start needs the last named parameter, so a function using this macro must call that parameter
// format.
#define QUARN_LOG_AT(level)          \
    va_list args;                    \
    va_start(args, format);          \
    vlog(level, format, args);       \
    va_end(args)

void Logging::log(uint32_t level, const char* format, ...) { QUARN_LOG_AT(level); }
void Logging::critical(const char* format, ...) { QUARN_LOG_AT(Critical); }
void Logging::error(const char* format, ...) { QUARN_LOG_AT(Error); }
void Logging::warning(const char* format, ...) { QUARN_LOG_AT(Warning); }
void Logging::info(const char* format, ...) { QUARN_LOG_AT(Info); }
void Logging::debug(const char* format, ...) { QUARN_LOG_AT(Debug); }

#undef QUARN_LOG_AT

}  // namespace quarn
