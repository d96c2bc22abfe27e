#pragma once
// Exception reports: one text file per error that escaped a thread's top, in the exceptions folder.
#include <exception>
#include <string>

namespace orvik {

class TExceptionTracker {
public:
    // Makes threads with automatic handling log their escaping errors and write a report.
    TExceptionTracker();
    ~TExceptionTracker();
    TExceptionTracker(const TExceptionTracker&) = delete;
    TExceptionTracker& operator=(const TExceptionTracker&) = delete;

    // Writes one report; with a sender (a thread name, the window thread...) the list of the
    // process's threads is added. Never raises; returns the file written, or "" when none.
    static std::string ProcessExceptionEvent(const std::string* sender, std::exception_ptr error);
    static std::string ProcessExceptionFromUnHandledThreads(std::exception_ptr error);
};

// The report's text (without the file), for the given error and sender.
std::string BuildExceptionReport(const std::string* sender, std::exception_ptr error, const std::string& timeText);

}  // namespace orvik
