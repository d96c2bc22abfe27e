/*
 * Carries out operator commands by leaving requests on a device or its tags and logging them; the
 * functions here do no device exchange themselves. They keep no state between calls, so what
 * persists lives in the objects passed in. Dialogs arrive as interfaces or callbacks, and a
 * refused or cancelled command returns before touching the device, tag or configuration.
 */
#include "ui/main/window/MainCommands.h"

#include <exception>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "foundation/LogQuote.h"
#include "foundation/Logs.h"
#include "ui/base/Messages.h"

namespace orvik {

void PollDevice(TDevice* device) {
    if (!device) return;
    SaveAppLog(MainCommandsTexts::PollNow + device->GetFullName());
    device->SetPoll(true);
}

void SwitchDeviceEnablePoll(TDevice* device) {
    if (!device) return;
    TTag* enable = device->GetEnableTag();
    if (!enable) return;
    // The new state is the inverse of the tag's current value: a tag reading true gives on =
    // false, so the stop text is logged and false is written.
    const bool on = !TagBool(enable);
    SaveAppLog(
        fmt::sprintf(on ? MainCommandsTexts::StartPoll : MainCommandsTexts::StopPoll, device->GetFullName()));
    enable->SetWriteValue(TVariant(on));
}

void WriteTagValue(TDevice* device, TTag* tag, int clients, IValueEntry& entry, IMessages& messages,
                   const std::string& caption) {
    // With one client connected, a device of another type than dtSimulation returns here, before
    // the dialog opens.
    if (!device || (clients > 0 && device->GetDeviceType() != dtSimulation)) return;
    if (!tag || tag->GetReadOnly()) return;
    if (!entry.Ask(*tag)) return;
    try {
        // Conversion comes first: if it throws, the tag keeps its write value and nothing is
        // queued.
        const TVariant value = entry.GetValue();
        tag->SetWriteValue(value);
        SaveAppLog(MainCommandsTexts::ManualWrite + LogQuoteValue(value) + MainCommandsTexts::ManualWriteTag +
                   tag->GetFullName());
        device->AddWriteTag(tag);
    } catch (const std::exception& e) {
        // The raw text is quoted because the typed value may be what failed to convert.
        const std::string text = fmt::sprintf(MainCommandsTexts::WriteFailed, entry.GetTextValue()) +
                                 MainCommandsTexts::WriteFailedBreak +
                                 fmt::sprintf(MainCommandsTexts::WriteError, e.what());
        SaveAppLog(text);
        messages.Error(caption, text);
    }
}

TLockResult ProcessConfigurationLock(TConfiguration& config, IMessages& messages,
                                     const std::function<std::optional<std::string>()>& askPassword,
                                     const std::function<void()>& showSecure) {
    TLockResult result;
    if (config.GetCrypted() && config.GetLocked()) {
        const std::optional<std::string> password = askPassword();
        if (!password) return result;
        // Only the salted hash is kept: it is checked in constant time.
        if (!config.CheckPassword(*password)) {
            messages.Error(MainCommandsTexts::LockCaption, MainCommandsTexts::WrongPassword);
            return result;
        }
    }
    // Copies taken before the dialog runs, since showSecure may alter the configuration they are
    // compared with.
    const bool crypted = config.GetCrypted();
    const std::string password = config.GetPassword();
    const bool isProtected = config.GetConfigProtected();
    showSecure();
    result.Shown = true;
    result.Changed = crypted != config.GetCrypted() || password != config.GetPassword() ||
                     isProtected != config.GetConfigProtected();
    return result;
}

std::string ConfigFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // For "conf/main.cfg" the slash is at 4, so five characters, "conf/", are returned.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace orvik
