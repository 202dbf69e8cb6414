// printf-style formatting into a std::string, for the simulator's messages
// and register paths.
#ifndef MARLO_SIM_FORMATTEXT_H
#define MARLO_SIM_FORMATTEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace marlo {
namespace sim {

inline std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string formatText(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

}  // namespace sim
}  // namespace marlo

#endif
