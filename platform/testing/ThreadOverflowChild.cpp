// The child of the thread-stack tests: installs the fatal-signal report, then overflows the stack of
// one thread started as its second argument says ("started": by StartThread; "resolver": a host
// lookup worker; "plain": a bare std::thread). Its first argument is the reports' folder.
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "platform/FatalSignals.h"
#include "platform/Sockets.h"
#include "platform/Threads.h"

namespace {

constexpr const char* OverflowThreadName = "Overflowing";

volatile bool gDeeper = true;

// Every call keeps a frame the next one reads, so no call can be folded into a loop.
[[gnu::noinline]] int Recurse(const volatile char* above) {
    volatile char frame[512];
    frame[0] = static_cast<char>(above[0] + 1);
    if (gDeeper) Recurse(frame);
    return frame[0];
}

void Overflow() {
    const char first = 0;
    Recurse(&first);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // The report is what the tests look at, not a core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    orvik::platform::TFatalReportTexts texts;
    texts.Folder = argv[1];
    texts.LineBreak = "\n";
    texts.Separator = "----";
    texts.ThreadPrefix = "thread ";
    texts.ThisThreadMark = " (faulted)";
    texts.Signals = {{SIGSEGV, "SIGSEGV at ", "SIGSEGV sent by ", "report: "}};
    if (!orvik::platform::InstallFatalSignalHandlers(texts)) return 3;

    const std::string mode = argv[2];
    if (mode == "started") {
        orvik::platform::StartThread(OverflowThreadName, Overflow).join();
    } else if (mode == "resolver") {
        // The worker joins when the resolver goes.
        orvik::platform::TAsyncResolver resolver([](const std::string&, bool, std::string&) {
            Overflow();
            return std::string();
        });
        resolver.Start("overflow", false, 60000);
    } else if (mode == "plain") {
        std::thread([] {
            orvik::platform::SetCurrentThreadName(OverflowThreadName);
            Overflow();
        }).join();
    } else {
        return 2;
    }
    return 0;
}
