#include "foundation/ExceptionTracker.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/ThreadUnit.h"
#include "platform/FatalSignals.h"
#include "platform/Files.h"
#include "platform/HostInfo.h"
#include "platform/ThreadStacks.h"
#include "platform/Threads.h"

namespace orvik {

namespace {
const std::string Separator(92, '=');

void AddSection(std::vector<std::string>& lines, const std::vector<std::string>& section) {
    lines.push_back(Separator);
    lines.insert(lines.end(), section.begin(), section.end());
    lines.emplace_back();
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The stack of the raise point: ours keep it, library errors through the throw hook; the stack of
// this point only when neither is known.
std::string StackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.StackTrace();
    } catch (...) {
    }
    std::string stack = ThrowStackTrace(error);
    return stack.empty() ? CurrentStackTrace() : stack;
}

std::mutex gOSTextLock;
std::string gOSText;

std::string ReportOSText() {
    std::lock_guard g(gOSTextLock);
    return gOSText.empty() ? GetOSVersionName() : gOSText;
}

std::vector<std::string> SystemSection() {
    std::vector<std::string> system;
    const std::string version = VersionInfo().GetFileVersion();
    if (!version.empty()) system.push_back(ExceptionTexts::Version + version);
    if (GetIsWine()) system.emplace_back(ExceptionTexts::Wine);
    system.push_back(ReportOSText() + (sizeof(void*) == 8 ? ExceptionTexts::Os64 : ExceptionTexts::Os32));
    system.push_back(ExceptionTexts::UserName + GetCurrentUserName());
    return system;
}

struct TSignalName {
    const char* Name;
    const char* Description;
};
constexpr TSignalName SignalNames[] = {
    {"SIGSEGV", "segmentation fault"}, {"SIGBUS", "bus error"}, {"SIGFPE", "arithmetic error"},
    {"SIGILL", "illegal instruction"}, {"SIGABRT", "aborted"},
};

// Everything the fatal-signal handler writes, prepared now: it can format nothing itself.
platform::TFatalReportTexts FatalReportTexts() {
    platform::TFatalReportTexts t;
    t.Folder = GetAppExceptionsPath();
    t.LineBreak = "\r\n";
    t.Separator = Separator;
    t.TimePrefix = ExceptionTexts::CurrentTime;
    for (const auto& line : SystemSection()) t.SystemLines += Utf8ToAnsi(line) + t.LineBreak;
    t.ThreadPrefix = ExceptionTexts::ThreadPrefix;
    t.ThisThreadMark = ExceptionTexts::ExceptionThread;
    t.NoStack = ExceptionTexts::NoStack;
    for (int signal : platform::FatalSignals()) {
        platform::TFatalSignalTexts s;
        s.Signal = signal;
        const std::string signalName = platform::SignalName(signal);
        const char* name = "?";
        const char* description = "?";
        for (const auto& n : SignalNames)
            if (signalName == n.Name) {
                name = n.Name;
                description = n.Description;
            }
        s.FaultMessage = Utf8ToAnsi(fmt::sprintf(ExceptionTexts::SignalFault, name, description));
        s.SentMessage = Utf8ToAnsi(fmt::sprintf(ExceptionTexts::SignalSent, name, description));
        s.LogLine = fmt::sprintf(ExceptionTexts::SignalReportWritten, name);
        t.Signals.push_back(std::move(s));
    }
    return t;
}

struct TSeenThread {
    long Id;
    std::string Name;
    bool IsCaller;
    bool Answered;
    std::vector<void*> Frames;
};

// Called while the threads are being asked: nothing may escape, or no later report could ask again.
void KeepThread(const platform::TThreadStack& t, void* context) noexcept {
    try {
        static_cast<std::vector<TSeenThread>*>(context)->push_back(
            {t.Id, std::string(t.Name, t.NameSize), t.IsCaller, t.Answered,
             std::vector<void*>(t.Frames, t.Frames + t.Count)});
    } catch (...) {
        // the thread is left out
    }
}

// How long one thread is waited for to give its stack, and all of them together: a thread that
// never answers delays the report by no more than this.
constexpr int ThreadStackWaitMs = 1000;
constexpr int ThreadStacksTotalMs = 5000;

// Threads of the process with their names, each followed by its stack; the reporting thread is the
// exception thread.
std::vector<std::string> ThreadList() {
    std::vector<TSeenThread> threads;
    platform::ForEachThreadStack(KeepThread, &threads, ThreadStackWaitMs, ThreadStacksTotalMs);
    std::vector<std::string> lines;
    for (const auto& t : threads) {
        lines.push_back(fmt::format("{}{} \"{}\"{}", ExceptionTexts::ThreadPrefix, t.Id, t.Name,
                                    t.IsCaller ? ExceptionTexts::ExceptionThread : ""));
        if (!t.Answered) {
            lines.emplace_back(ExceptionTexts::NoStack);
            continue;
        }
        for (auto& line : SplitLines(FramesToString(t.Frames.data(), t.Frames.size())))
            lines.push_back(std::move(line));
    }
    return lines;
}
}  // namespace

void SetExceptionReportOSText(std::string text) {
    std::lock_guard g(gOSTextLock);
    gOSText = std::move(text);
}

std::string BuildExceptionReport(const std::string* sender, std::exception_ptr error,
                                 const std::string& timeText) {
    std::vector<std::string> lines;
    AddSection(lines, {ExceptionTexts::CurrentTime + timeText});
    AddSection(lines, SystemSection());
    AddSection(lines, {ExceptionMessage(error)});
    AddSection(lines, SplitLines(StackOf(error)));
    if (sender) {
        std::vector<std::string> threads{ExceptionTexts::Sender + *sender};
        for (auto& t : ThreadList()) threads.push_back(std::move(t));
        AddSection(lines, threads);
    }
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    return text;
}

std::string TExceptionTracker::ProcessExceptionEvent(const std::string* sender, std::exception_ptr error) {
    try {
        const TDateTime now = TDateTime::Now();
        const std::string text =
            Utf8ToAnsi(BuildExceptionReport(sender, error, DateToStr(now) + " " + TimeToStr(now)));
        const std::string base = GetAppExceptionsPath() + "/" + DateToStr(now) + "_";
        // Claimed with O_EXCL: two reports at the same moment get two numbers.
        for (int n = 1; n < 100000; ++n) {
            const std::string path = base + std::to_string(n) + ".txt";
            int fd = -1;
            if (const int error = platform::CreateFile(path, {.Mode = 0640, .Exclusive = true}, fd)) {
                if (error == EEXIST) continue;
                return {};
            }
            std::size_t done = 0;
            platform::WriteAll(fd, text, done);
            platform::CloseFile(fd);
            // The fatal-signal report is prepared again (the time zone's offset may have changed).
            try {
                if (platform::FatalSignalHandlersInstalled())
                    platform::SetFatalReportTexts(FatalReportTexts());
            } catch (...) {
                // the texts prepared before stay
            }
            return path;
        }
    } catch (...) {
        // A report that cannot be made ends silently.
    }
    return {};
}

std::string TExceptionTracker::ProcessExceptionFromUnHandledThreads(std::exception_ptr error) {
    return ProcessExceptionEvent(nullptr, error);
}

TExceptionTracker::TExceptionTracker() {
    // Set apart from the fatal-signal report, which may fail to install for want of its folder.
    platform::InstallThreadStackSignal();
    SetThreadExceptionHandler([](const std::string& threadName, std::exception_ptr error, bool withThreads) {
        SaveAppLog(fmt::sprintf(ExceptionTexts::ThreadError, threadName, ExceptionMessage(error)));
        SaveAppLog(SplitLines(StackOf(error)));
        ProcessExceptionEvent(withThreads ? &threadName : nullptr, error);
    });
    try {
        platform::InstallFatalSignalHandlers(FatalReportTexts());
    } catch (...) {
        // Without the texts (no exceptions folder...) fatal signals end the process unreported.
    }
}

TExceptionTracker::~TExceptionTracker() {
    platform::UninstallFatalSignalHandlers();
    SetThreadExceptionHandler(nullptr);
}

}  // namespace orvik
