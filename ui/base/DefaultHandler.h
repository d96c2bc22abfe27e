#pragma once
// Addresses the user asks to open (a web page, a "mailto:" address) go to the desktop's default
// handler through one seam, so the windows' tests record them instead of starting a browser. The
// default runs "xdg-open" with the address as its one argument: no shell, no wait.
#include <string>

namespace orvik {

class IDefaultHandler {
public:
    virtual ~IDefaultHandler() = default;
    // False when the handler could not be started.
    virtual bool Open(const std::string& address) = 0;
};

namespace DefaultHandlerTexts {
inline constexpr const char* Program = "xdg-open";
}  // namespace DefaultHandlerTexts

// The seam in use: the installed one, else "xdg-open".
IDefaultHandler& DefaultHandler();
// Installs a handler (nullptr: the default again); returns the one it replaces. Main thread only.
IDefaultHandler* SetDefaultHandler(IDefaultHandler* handler);

}  // namespace orvik
