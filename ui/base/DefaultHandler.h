#pragma once
// Addresses the user asks to open (a web page, a "mailto:" address, a folder, a document) go to the
// desktop's default handler through one seam, so the windows' tests record them instead of starting
// a browser. The default runs "xdg-open" with the address as its one argument, no shell between.
// Nothing waits for it (it may keep the opening program in the foreground), but its end is watched:
// a handler that cannot be started, or ends with a status other than 0, is a failure the user is
// told of.
#include <functional>
#include <string>

namespace orvik {

class IDefaultHandler {
public:
    // Why a hand-over failed, in the user's words.
    using TFailed = std::function<void(const std::string& reason)>;

    virtual ~IDefaultHandler() = default;
    // Hands the address over. A failure goes to failed on the main thread: at once when the handler
    // could not be started, from the event loop (through the main dispatcher) when it ended badly.
    virtual void Open(const std::string& address, TFailed failed) = 0;
};

namespace DefaultHandlerTexts {
inline constexpr const char* Program = "xdg-open";
// The box of a failed hand-over: the address, then the reason.
inline constexpr const char* NotOpened = "Не удалось открыть \"%s\": %s";
inline constexpr const char* NotFound = "не найдена программа %s";
inline constexpr const char* NotStarted = "не удалось запустить программу %s (%s)";
inline constexpr const char* Ended = "программа %s завершилась с кодом %d";
inline constexpr const char* Killed = "программа %s прервана сигналом %d";
// What the handler's own exit codes 1 to 4 mean, after Ended in brackets.
inline constexpr const char* Meanings[] = {"ошибка в командной строке", "файл не найден",
                                           "не найдена программа, которая его открывает",
                                           "действие не удалось"};
}  // namespace DefaultHandlerTexts

// The seam in use: the installed one, else "xdg-open".
IDefaultHandler& DefaultHandler();
// Installs a handler (nullptr: the default again); returns the one it replaces. Main thread only.
IDefaultHandler* SetDefaultHandler(IDefaultHandler* handler);

// Hands the address to the seam; a failure is shown in a warning box (the message seam) under the
// caption, naming the address and the reason. Main thread only.
void OpenOnDesktop(const std::string& address, const std::string& caption);

}  // namespace orvik
