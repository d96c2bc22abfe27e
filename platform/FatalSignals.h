#pragma once
// Reports of the signals that end the process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). The handler
// runs on an alternate stack (a stack overflow is reported too) and may do nothing a signal handler
// cannot: its texts are prepared beforehand, it formats digits by hand and writes with write() only,
// then raises the signal again with its default action so the process dies as it would have.
#include <cstddef>
#include <string>
#include <vector>

namespace orvik::platform {

// The signals the handler takes.
const std::vector<int>& FatalSignals();

struct TFatalSignalTexts {
    int Signal = 0;
    std::string FaultMessage;  // the message line, before the faulting address
    std::string SentMessage;   // the message line, before the id of the process that sent it
    std::string LogLine;       // the line for standard error, before the report's path
};

// What a report is made of. The file is "<Folder>/dd.MM.yyyy_<n>.txt" with the local date of the
// signal and n the first free number from 1; sections are Separator, their lines, an empty line:
// time (TimePrefix, "dd.MM.yyyy h:mm:ss"), SystemLines, the signal's message, the stack ("#<i> "
// and a frame a line: the function's name, "+0x" and the offset into it), the threads (ThreadPrefix,
// id, " \"", name, "\"", and ThisThreadMark for the thread the signal came to, each followed by its
// stack or by NoStack when the thread did not give it). Without a file the report goes to standard
// error.
struct TFatalReportTexts {
    std::string Folder;
    std::string LineBreak;
    std::string Separator;
    std::string TimePrefix;
    std::string SystemLines;  // each ending in LineBreak
    std::string ThreadPrefix;
    std::string ThisThreadMark;
    std::string NoStack;
    std::vector<TFatalSignalTexts> Signals;
};

// Installs the handlers over whatever was there (a sanitizer's included), gives the calling thread
// an alternate stack, and keeps the texts. Installed already: only the texts change. False when a
// handler could not be set.
bool InstallFatalSignalHandlers(TFatalReportTexts texts);
// New texts for the next report (the time zone's offset is taken again with them).
void SetFatalReportTexts(TFatalReportTexts texts);
bool FatalSignalHandlersInstalled();
// Puts back the handlers found at install.
void UninstallFatalSignalHandlers();

// An alternate signal stack for the calling thread while it lives, so the handler can run when the
// thread's own stack is exhausted. Made also before the handlers are installed (they may come later
// in the thread's life); nothing when the thread has one already (the sanitizer gives every thread
// its own).
class TThreadSignalStack {
public:
    TThreadSignalStack();
    ~TThreadSignalStack();
    TThreadSignalStack(const TThreadSignalStack&) = delete;
    TThreadSignalStack& operator=(const TThreadSignalStack&) = delete;

private:
    void* FMemory = nullptr;
    std::size_t FSize = 0;
};

}  // namespace orvik::platform
