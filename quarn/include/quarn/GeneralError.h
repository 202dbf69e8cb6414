// The one exception type of the quarn framework.
#ifndef QUARN_GENERAL_ERROR_H
#define QUARN_GENERAL_ERROR_H

#include <exception>
#include <string>

namespace quarn {

// A failure raised anywhere in the framework. what() is "<source>: <message>".
class GeneralError : public std::exception {
public:
    GeneralError(std::string source, std::string message);

    // printf-style factory: GeneralError::create("Block::write", "bad size %u", n)
    static GeneralError create(std::string source, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    const char* what() const noexcept override;
    const std::string& source() const noexcept { return source_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string source_;
    std::string message_;
    std::string text_;
};

}  // namespace quarn

#endif
