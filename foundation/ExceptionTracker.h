#pragma once
// Exception reports: one text file per error that escaped a thread's top, in the exceptions folder.
#include <exception>
#include <string>

namespace orvik {

namespace ExceptionTexts {
inline constexpr const char* CurrentTime = "Curent time: ";
inline constexpr const char* Version = "OPC server version: ";
inline constexpr const char* Wine = "Wine enviroment";
inline constexpr const char* Os64 = "x64 OS";
inline constexpr const char* Os32 = "x32 OS";
inline constexpr const char* UserName = "User name: ";
inline constexpr const char* Sender = "Sender: ";
inline constexpr const char* ThreadPrefix = "Thread ";
inline constexpr const char* ExceptionThread = " (exception thread)";
// In place of the stack of a thread that did not give it (the asking signal blocked, the thread
// stopped).
inline constexpr const char* NoStack = "Stack not taken: the thread did not answer";
inline constexpr const char* ThreadError = "Ошибка в потоке \"%s\": %s";
// A fatal signal: its name and description, then the faulting address or the sender's process id.
inline constexpr const char* SignalFault = "Signal %s (%s) at address ";
inline constexpr const char* SignalSent = "Signal %s (%s) sent by process ";
// The last line the process writes to standard error, followed by the report's path.
inline constexpr const char* SignalReportWritten = "Аварийное завершение по сигналу %s, отчёт об ошибке: ";
}  // namespace ExceptionTexts

class TExceptionTracker {
public:
    // Makes threads with automatic handling (and the main loop) log their escaping errors and write a
    // report, and makes the fatal signals write one before the process dies. One at a time.
    TExceptionTracker();
    ~TExceptionTracker();
    TExceptionTracker(const TExceptionTracker&) = delete;
    TExceptionTracker& operator=(const TExceptionTracker&) = delete;

    // Writes one report; with a sender (a thread name, the window thread...) the list of the
    // process's threads is added. Never raises; returns the file written, or "" when none.
    static std::string ProcessExceptionEvent(const std::string* sender, std::exception_ptr error);
    static std::string ProcessExceptionFromUnHandledThreads(std::exception_ptr error);
};

// The text a report's operating-system line holds before the bitness; empty (the default) keeps the
// system's name. The log viewer sets its own form once at its start.
void SetExceptionReportOSText(std::string text);

// The report's text (without the file), for the given error and sender.
std::string BuildExceptionReport(const std::string* sender, std::exception_ptr error,
                                 const std::string& timeText);

}  // namespace orvik
