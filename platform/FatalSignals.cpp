#include "platform/FatalSignals.h"

#include "platform/CodeNames.h"
#include "platform/ThreadStacks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvik::platform {

namespace {
// Room also for the demangler, which parses a name into the stack (some 80 bytes a character);
// pages never touched cost nothing.
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::size_t kMaxFrames = MaxThreadStackFrames;

struct TPrepared {
    TFatalReportTexts Texts;
    long UtcOffset = 0;  // seconds east of UTC when the texts were given
};

std::mutex gSetupLock;
std::atomic<bool> gInstalled{false};
std::atomic<const TPrepared*> gPreparedReport{nullptr};
// Texts once handed to the handler stay valid for the life of the process: a handler may be
// reading them on another thread while they are replaced.
std::vector<std::unique_ptr<TPrepared>>* gKept = nullptr;
struct sigaction gPrevious[8];
std::atomic<int> gReporter{0};
// The installing thread's alternate stack (the main thread's, in the programs).
alignas(16) char gInstallerStack[kAltStackSize];

// ---- the handler's own state: static, as nothing may be allocated there ----

// Buffered write() to one descriptor.
class TSignalWriter {
public:
    void Open(int fd) {
        FFd = fd;
        FUsed = 0;
    }
    void Put(const char* text, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (FUsed == sizeof(FBuffer)) Flush();
            FBuffer[FUsed++] = text[i];
        }
    }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void Put(const char* text) {
        std::size_t n = 0;
        while (text[n]) ++n;
        Put(text, n);
    }
    void PutDecimal(unsigned long long value, int minDigits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || n < minDigits);
        while (n > 0) Put(&digits[--n], 1);
    }
    void PutHex(std::uintptr_t value) {
        char digits[2 + 2 * sizeof(value)];
        int n = 0;
        for (int shift = 8 * static_cast<int>(sizeof(value)) - 4; shift >= 0; shift -= 4)
            digits[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
        Put("0x");
        Put(digits, static_cast<std::size_t>(n));
    }
    void Flush() {
        std::size_t done = 0;
        while (done < FUsed) {
            const ssize_t w = ::write(FFd, FBuffer + done, FUsed - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        FUsed = 0;
    }

private:
    int FFd = -1;
    char FBuffer[4096];
    std::size_t FUsed = 0;
};

TSignalWriter gOut;
char gPath[4096];
char gLine[1024];
void* gReportFrames[kMaxFrames];
std::size_t gFrameCount = 0;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, long long& year, unsigned& month, unsigned& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// gPath := "<folder>/dd.MM.yyyy_<n>.txt"; false when it does not fit.
bool MakeReportPath(const std::string& folder, unsigned day, unsigned month, long long year, int n) {
    std::size_t used = 0;
    auto add = [&](const char* text, std::size_t size) {
        if (used + size >= sizeof(gPath)) return false;
        for (std::size_t i = 0; i < size; ++i) gPath[used++] = text[i];
        return true;
    };
    auto addNumber = [&](unsigned long long value, int minDigits) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minDigits);
        char ordered[24];
        for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
        return add(ordered, static_cast<std::size_t>(count));
    };
    const bool ok = add(folder.data(), folder.size()) && add("/", 1) && addNumber(day, 2) && add(".", 1) &&
                    addNumber(month, 2) && add(".", 1) &&
                    addNumber(static_cast<unsigned long long>(year), 4) && add("_", 1) &&
                    addNumber(static_cast<unsigned long long>(n), 1) && add(".txt", 4);
    gPath[used] = '\0';
    return ok;
}

// One frame: the function's name and the offset into it.
void PutFrame(void* frame, bool returnAddress) {
    const std::size_t n = DescribeCodeAddress(frame, returnAddress, gLine, sizeof(gLine));
    gOut.Put(gLine, n);
}

void PutFrames(const TFatalReportTexts& t, void* const* frames, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        gOut.Put("#");
        gOut.PutDecimal(i);
        gOut.Put(" ");
        // The first frame of a stack taken at a signal is where the thread was, not a return address.
        PutFrame(frames[i], i > 0);
        gOut.Put(t.LineBreak);
    }
}

struct TThreadsOut {
    const TFatalReportTexts* Texts;
    pid_t Self;
};

// A thread's line, then its stack (the faulting thread's, as in the stack section).
void PutThread(const TThreadStack& thread, void* context) {
    const auto& out = *static_cast<const TThreadsOut*>(context);
    const TFatalReportTexts& t = *out.Texts;
    gOut.Put(t.ThreadPrefix);
    gOut.PutDecimal(static_cast<unsigned long long>(thread.Id));
    gOut.Put(" \"");
    gOut.Put(thread.Name, thread.NameSize);
    gOut.Put("\"");
    if (thread.Id == out.Self) gOut.Put(t.ThisThreadMark);
    gOut.Put(t.LineBreak);
    if (thread.Id == out.Self) {
        PutFrames(t, gReportFrames, gFrameCount);
    } else if (thread.Answered) {
        PutFrames(t, thread.Frames, thread.Count);
    } else {
        gOut.Put(t.NoStack);
        gOut.Put(t.LineBreak);
    }
}

// The threads of the process with their names and stacks; each is waited for a short while, and all
// of them within a part of the time the report has (the alarm).
void PutThreads(const TFatalReportTexts& t, pid_t self) {
    TThreadsOut out{&t, self};
    ForEachThreadStack(PutThread, &out, 1000, 4000);
}

void WriteReport(int signal, const siginfo_t* info, const void* context, pid_t self) {
    const TPrepared* prepared = gPreparedReport.load();
    if (!prepared) return;
    const TFatalReportTexts& t = prepared->Texts;
    const TFatalSignalTexts* texts = nullptr;
    for (const auto& s : t.Signals)
        if (s.Signal == signal) texts = &s;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + prepared->UtcOffset;
    long long days = local / 86400, seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    long long year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);

    int fd = -1;
    for (int n = 1; n < 100000; ++n) {
        if (!MakeReportPath(t.Folder, day, month, year, n)) break;
        fd = ::open(gPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0 || errno != EEXIST) break;
    }
    gOut.Open(fd >= 0 ? fd : STDERR_FILENO);

    gOut.Put(t.Separator);
    gOut.Put(t.LineBreak);
    gOut.Put(t.TimePrefix);
    gOut.PutDecimal(day, 2);
    gOut.Put(".");
    gOut.PutDecimal(month, 2);
    gOut.Put(".");
    gOut.PutDecimal(static_cast<unsigned long long>(year), 4);
    gOut.Put(" ");
    gOut.PutDecimal(static_cast<unsigned long long>(seconds / 3600));
    gOut.Put(":");
    gOut.PutDecimal(static_cast<unsigned long long>(seconds / 60 % 60), 2);
    gOut.Put(":");
    gOut.PutDecimal(static_cast<unsigned long long>(seconds % 60), 2);
    gOut.Put(t.LineBreak);
    gOut.Put(t.LineBreak);

    gOut.Put(t.Separator);
    gOut.Put(t.LineBreak);
    gOut.Put(t.SystemLines);
    gOut.Put(t.LineBreak);

    gOut.Put(t.Separator);
    gOut.Put(t.LineBreak);
    // A code of 0 or below: sent by kill, raise or abort, not raised by a fault.
    if (info && info->si_code <= 0) {
        if (texts) gOut.Put(texts->SentMessage);
        gOut.PutDecimal(static_cast<unsigned long long>(info->si_pid));
    } else {
        if (texts) gOut.Put(texts->FaultMessage);
        gOut.PutHex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
    }
    gOut.Put(t.LineBreak);
    gOut.Put(t.LineBreak);

    gOut.Put(t.Separator);
    gOut.Put(t.LineBreak);
    gFrameCount = TakeStackFromSignal(context, gReportFrames, kMaxFrames);
    PutFrames(t, gReportFrames, gFrameCount);
    gOut.Put(t.LineBreak);

    gOut.Put(t.Separator);
    gOut.Put(t.LineBreak);
    PutThreads(t, self);
    gOut.Put(t.LineBreak);
    gOut.Flush();

    if (fd >= 0) {
        ::close(fd);
        // The log's writer is another thread and cannot be trusted now: the line goes to standard
        // error, which the journal keeps beside the log's lines.
        gOut.Open(STDERR_FILENO);
        if (texts) gOut.Put(texts->LogLine);
        gOut.Put(gPath);
        gOut.Put("\n");
        gOut.Flush();
    }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
    const pid_t self = ::gettid();
    int expected = 0;
    if (!gReporter.compare_exchange_strong(expected, self)) {
        // Another thread is writing its report and will end the process.
        for (;;) ::pause();
    }
    // A report that hangs (a lock held by the interrupted code) must not keep a dead process up.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGALRM, &dfl, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(10);

    WriteReport(signal, info, context, self);

    ::sigaction(signal, &dfl, nullptr);
    sigset_t again;
    sigemptyset(&again);
    sigaddset(&again, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &again, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

long LocalUtcOffset() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (!::localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

void KeepTexts(TFatalReportTexts texts) {
    auto prepared = std::make_unique<TPrepared>();
    prepared->Texts = std::move(texts);
    prepared->UtcOffset = LocalUtcOffset();
    if (!gKept) gKept = new std::vector<std::unique_ptr<TPrepared>>();  // reachable for the process's life
    gPreparedReport.store(prepared.get());
    gKept->push_back(std::move(prepared));
}

bool HasAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return true;
    return !(current.ss_flags & SS_DISABLE);
}

bool SetAltStack(void* memory, std::size_t size) {
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    return ::sigaltstack(&stack, nullptr) == 0;
}

void DisableAltStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
}

}  // namespace

const std::vector<int>& FatalSignals() {
    static const std::vector<int> signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    return signals;
}

bool InstallFatalSignalHandlers(TFatalReportTexts texts) {
    std::lock_guard g(gSetupLock);
    KeepTexts(std::move(texts));
    if (gInstalled.load()) return true;
    // The unwinder, the symbol table and the other threads' answers are made ready here: a signal
    // handler could load or set up none of them.
    InstallThreadStackSignal();
    PrepareCodeNames();
    if (!HasAltStack()) SetAltStack(gInstallerStack, sizeof(gInstallerStack));

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal during the report is held back; a fault then ends the process at once.
    for (int s : FatalSignals()) sigaddset(&action.sa_mask, s);
    bool ok = true;
    const auto& signals = FatalSignals();
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (::sigaction(signals[i], &action, &gPrevious[i]) != 0) ok = false;
    gInstalled.store(true);
    return ok;
}

void SetFatalReportTexts(TFatalReportTexts texts) {
    std::lock_guard g(gSetupLock);
    KeepTexts(std::move(texts));
}

bool FatalSignalHandlersInstalled() {
    return gInstalled.load();
}

void UninstallFatalSignalHandlers() {
    std::lock_guard g(gSetupLock);
    if (!gInstalled.load()) return;
    const auto& signals = FatalSignals();
    for (std::size_t i = 0; i < signals.size(); ++i) ::sigaction(signals[i], &gPrevious[i], nullptr);
    gInstalled.store(false);
    gPreparedReport.store(nullptr);
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == gInstallerStack) DisableAltStack();
}

TThreadSignalStack::TThreadSignalStack() {
    if (HasAltStack()) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One inaccessible page below, so an overrun of this stack faults instead of writing over memory.
    void* memory =
        ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, page, PROT_NONE);
    if (!SetAltStack(static_cast<char*>(memory) + page, kAltStackSize)) {
        ::munmap(memory, kAltStackSize + page);
        return;
    }
    FMemory = memory;
    FSize = kAltStackSize + page;
}

TThreadSignalStack::~TThreadSignalStack() {
    if (!FMemory) return;
    DisableAltStack();
    ::munmap(FMemory, FSize);
}

}  // namespace orvik::platform
