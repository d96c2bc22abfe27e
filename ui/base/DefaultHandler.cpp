/*
 * Hands an address to "xdg-open" without waiting for it and tells the user if that fails.
 * OpenOnDesktop goes through the seam, which gives the installed handler or else TXdgOpen. A
 * failed start is reported before Open returns; a bad end is noticed later by the watcher of the
 * detached process and posted to the main dispatcher, as message boxes belong to the main thread.
 */
#include "ui/base/DefaultHandler.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include <fmt/printf.h>

#include "foundation/Dispatcher.h"
#include "platform/Process.h"
#include "ui/base/Messages.h"
#include "ui/base/Seam.h"

namespace orvik {

namespace {
// The reason of an end other than by exit status 0; empty for that one.
std::string HandlerEndReason(const platform::TExitStatus& status) {
    using namespace DefaultHandlerTexts;
    if (!status.Exited) return fmt::sprintf(Killed, Program, status.Signal);
    if (status.Code == 0) return {};
    std::string reason = fmt::sprintf(Ended, Program, status.Code);
    // The handler's codes start at 1 and the table at 0: code 3 takes Meanings[2], while code 9 is
    // past the end and stays a bare number.
    if (status.Code >= 1 && static_cast<std::size_t>(status.Code) <= std::size(Meanings))
        reason += std::string(" (") + Meanings[status.Code - 1] + ")";
    return reason;
}

class TXdgOpen : public IDefaultHandler {
public:
    void Open(const std::string& address, TFailed failed) override {
        platform::TProcessOptions options;
        options.Program = DefaultHandlerTexts::Program;
        options.Arguments = {address};
        platform::TProcess process;
        std::string error;
        if (!process.Start(options, error)) {
            if (!failed) return;
            if (platform::FindProgram(options.Program).empty())
                failed(fmt::sprintf(DefaultHandlerTexts::NotFound, options.Program));
            else
                failed(fmt::sprintf(DefaultHandlerTexts::NotStarted, options.Program, error));
            return;
        }
        // Moving the callback is fine here, since the branch above that also uses it has returned.
        process.Detach([failed = std::move(failed)](const platform::TExitStatus& status) {
            const std::string reason = HandlerEndReason(status);
            if (reason.empty() || !failed) return;
            // Without a main dispatcher (only before the windows exist) there is no one to tell.
            if (IDispatcher* main = MainDispatcher()) main->Post([failed, reason] { failed(reason); });
        });
    }
};

TXdgOpen gXdgOpen;
// Defined after gXdgOpen, which it refers to as its default.
TSeam<IDefaultHandler> gHandlerSeam(gXdgOpen);
}  // namespace

IDefaultHandler& DefaultHandler() {
    return gHandlerSeam.Get();
}

IDefaultHandler* SetDefaultHandler(IDefaultHandler* handler) {
    return gHandlerSeam.Install(handler);
}

void OpenOnDesktop(const std::string& address, const std::string& caption) {
    // The address and caption are captured by value because the callback may run after this
    // function has returned.
    DefaultHandler().Open(address, [address, caption](const std::string& reason) {
        Messages().Warning(caption, fmt::sprintf(DefaultHandlerTexts::NotOpened, address, reason));
    });
}

}  // namespace orvik
