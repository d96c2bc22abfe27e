#pragma once
// The project's error: an exception carrying a message, with the stack where it was raised kept for
// exception reports.
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/printf.h>

namespace orvik {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message);
    // Formats with printf-style arguments, as the system's message texts are written.
    template <typename... Args>
    static Exception Fmt(const std::string& format, const Args&... args) {
        return Exception(fmt::sprintf(format, args...));
    }
    const std::string& Message() const { return FMessage; }
    // Symbolised stack of the raise point; computed on first call.
    std::string StackTrace() const;

private:
    std::string FMessage;
    std::shared_ptr<const void> FStack;  // opaque boost stacktrace, captured at construction
};

// The conversion error raised by text-to-number helpers.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Text of any caught exception (the message of ours, what() of others).
std::string ExceptionMessage(const std::exception_ptr& e);
// Stack of the current point, one frame a line.
std::string CurrentStackTrace();
// A stack taken as return addresses (innermost first), one frame a line.
std::string FramesToString(void* const* frames, std::size_t count);
// Stack of the point where a library error (a std::exception) was thrown, one frame a line; empty
// when it is not known.
std::string ThrowStackTrace(const std::exception_ptr& e);

}  // namespace orvik
