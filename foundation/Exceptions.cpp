#include "foundation/Exceptions.h"

#include <boost/stacktrace.hpp>
#include <iterator>
#include <sstream>

#include "platform/ThrowStacks.h"

namespace orvik {

namespace {
constexpr const char* UnknownExceptionText = "unknown exception";

std::string StackToString(const boost::stacktrace::stacktrace& st) {
    std::ostringstream out;
    std::size_t n = 0;
    for (const auto& frame : st) {
        out << '#' << n++ << ' ' << frame << '\n';
    }
    return out.str();
}
}  // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message), FMessage(message) {
    // Taken here, not inside the shared pointer's making, so that skipping this constructor's frame
    // starts the stack at the raise; symbolisation waits until a report asks.
    boost::stacktrace::stacktrace stack(1, 64);
    FStack = std::make_shared<boost::stacktrace::stacktrace>(std::move(stack));
}

std::string Exception::StackTrace() const {
    if (!FStack) return {};
    return StackToString(*static_cast<const boost::stacktrace::stacktrace*>(FStack.get()));
}

std::string ExceptionMessage(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const Exception& ex) {
        return ex.Message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return UnknownExceptionText;
    }
}

std::string CurrentStackTrace() {
    return StackToString(boost::stacktrace::stacktrace(1, 128));
}

std::string FramesToString(void* const* frames, std::size_t count) {
    if (count == 0) return {};
    return StackToString(boost::stacktrace::stacktrace::from_dump(frames, count * sizeof(void*)));
}

std::string ThrowStackTrace(const std::exception_ptr& e) {
    if (!e) return {};
    const void* object = nullptr;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // The stack is kept under the object's address as thrown: its most-derived address.
        object = dynamic_cast<const void*>(&ex);
    } catch (...) {
    }
    void* frames[64];
    const std::size_t count = platform::FindThrowStack(object, frames, std::size(frames));
    return FramesToString(frames, count);
}

}  // namespace orvik
