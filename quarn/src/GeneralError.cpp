/*
 * Builds exceptions whose text is the source, a colon and a printf-style message of any length.
 */
#include "quarn/GeneralError.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace quarn {

// text_ reads the members because the parameters are already moved from, so it must be initialized
// last.
GeneralError::GeneralError(std::string source, std::string message)
    : source_(std::move(source)), message_(std::move(message)),
      text_(source_ + ": " + message_) {}

GeneralError GeneralError::create(std::string source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args; a message of 512 characters or more needs a second pass
    // over this copy.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    if (length < 0) {
        message = format;
    } else if (static_cast<size_t>(length) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(length));
    } else {
        std::vector<char> large(static_cast<size_t>(length) + 1);
        vsnprintf(large.data(), large.size(), format, copy);
        message.assign(large.data(), static_cast<size_t>(length));
    }
    va_end(copy);
    return GeneralError(std::move(source), std::move(message));
}

const char* GeneralError::what() const noexcept { return text_.c_str(); }

}  // namespace quarn
