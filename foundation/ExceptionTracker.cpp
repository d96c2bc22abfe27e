#include "foundation/ExceptionTracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/ThreadUnit.h"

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

// The stack of the raise point when it is one of ours; otherwise the stack of this point.
std::string StackOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.StackTrace();
    } catch (...) {
        return CurrentStackTrace();
    }
}

// Threads of the process with their names; other threads' stacks cannot be taken portably.
std::vector<std::string> ThreadList() {
    std::vector<std::string> lines;
    const long self = static_cast<long>(syscall(SYS_gettid));
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return lines;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const long tid = std::atol(e->d_name);
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        lines.push_back(fmt::format("Thread {} \"{}\"{}", tid, name, tid == self ? " (exception thread)" : ""));
    }
    ::closedir(dir);
    return lines;
}
}  // namespace

std::string BuildExceptionReport(const std::string* sender, std::exception_ptr error, const std::string& timeText) {
    std::vector<std::string> lines;
    AddSection(lines, {"Curent time: " + timeText});
    std::vector<std::string> system;
    const std::string version = VersionInfo().GetFileVersion();
    if (!version.empty()) system.push_back("OPC server version: " + version);
    if (GetIsWine()) system.push_back("Wine enviroment");
    system.push_back(GetOSVersionName() + (sizeof(void*) == 8 ? "x64 OS" : "x32 OS"));
    system.push_back("User name: " + GetCurrentUserName());
    AddSection(lines, system);
    AddSection(lines, {ExceptionMessage(error)});
    AddSection(lines, SplitLines(StackOf(error)));
    if (sender) {
        std::vector<std::string> threads{"Sender: " + *sender};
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
        const std::string text = Utf8ToAnsi(BuildExceptionReport(sender, error, DateToStr(now) + " " + TimeToStr(now)));
        const std::string base = GetAppExceptionsPath() + "/" + DateToStr(now) + "_";
        // Claimed with O_EXCL: two reports at the same moment get two numbers.
        for (int n = 1; n < 100000; ++n) {
            const std::string path = base + std::to_string(n) + ".txt";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return {};
            }
            size_t done = 0;
            while (done < text.size()) {
                const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                done += static_cast<size_t>(w);
            }
            ::close(fd);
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
    SetThreadExceptionHandler([](const std::string& threadName, std::exception_ptr error) {
        std::string stack = StackOf(error);
        SaveAppLog(fmt::format("Ошибка в потоке \"{}\": {}", threadName, ExceptionMessage(error)));
        std::vector<std::string> lines;
        for (auto& l : SplitLines(stack)) lines.push_back(std::move(l));
        SaveAppLog(lines);
        ProcessExceptionFromUnHandledThreads(error);
    });
}

TExceptionTracker::~TExceptionTracker() { SetThreadExceptionHandler(nullptr); }

}  // namespace orvik
