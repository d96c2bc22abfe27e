#pragma once
// The main window's commands on the selected device or tag during a run (poll now, stop or resume
// its polling, write a tag by hand), the configuration's password lock and the folder of the
// configuration file. No Qt: the window hands its dialogs over as functions and interfaces.
#include <functional>
#include <optional>
#include <string>

#include "foundation/Variants.h"

namespace orvik {

class IMessages;
class TConfiguration;
class TDevice;
class TTag;

namespace MainCommandsTexts {
inline constexpr const char* PollNow = "Команда от пользователя на внеочередной опрос устройства - ";
inline constexpr const char* StartPoll = "Запуск опроса устройства \"%s\" по команде из интерфейса";
inline constexpr const char* StopPoll = "Останов опроса устройства \"%s\" по команде из интерфейса";
inline constexpr const char* ManualWrite = "Ручная запись значения ";
inline constexpr const char* ManualWriteTag = " в тег ";
inline constexpr const char* WriteFailed = "Не удалось записать значение \"%s\" в устройство!";
inline constexpr const char* WriteFailedBreak = "\n\r";
inline constexpr const char* WriteError = "Ошибка: %s";
inline constexpr const char* LockCaption = "Управление защитой";
inline constexpr const char* WrongPassword = "Неверный пароль.";
inline constexpr const char* NoConfigFile = "Конфигурация ещё не сохранена в файл.";
}  // namespace MainCommandsTexts

// "Обновить": the device polls at its next step (nothing without a device).
void PollDevice(TDevice* device);
// Stops the device's polling when its enable tag is on, else resumes it, at its next step.
void SwitchDeviceEnablePoll(TDevice* device);

// The value dialog of a write by hand, as the command sees it.
class IValueEntry {
public:
    virtual ~IValueEntry() = default;
    // Shows the dialog for the tag; true when it ended with OK.
    virtual bool Ask(TTag& tag) = 0;
    // The entered value in the tag's type; raises when the text does not convert.
    virtual TVariant GetValue() = 0;
    // The text as entered.
    virtual std::string GetTextValue() = 0;
};

// "Записать в тег": for a selected device while no OPC client is connected (a simulation device
// always) and a tag that is not read-only, the entered value becomes the tag's write value and the
// device writes it at its next step. A failure is logged and shown with the caption.
void WriteTagValue(TDevice* device, TTag* tag, int clients, IValueEntry& entry, IMessages& messages,
                   const std::string& caption);

struct TLockResult {
    bool Shown = false;    // the protection dialog ran
    bool Changed = false;  // the configuration is to be marked changed
};
// "Защита паролем": a protected, locked configuration asks its password first (askPassword gives the
// text on OK, nothing on Cancel) and is checked against the stored hash; then showSecure runs the
// protection dialog. A change of protection, password or view lock is a change; the edit lock alone
// is not.
TLockResult ProcessConfigurationLock(TConfiguration& config, IMessages& messages,
                                     const std::function<std::optional<std::string>()>& askPassword,
                                     const std::function<void()>& showSecure);

// The folder part of a configuration file's path, up to and including its last "/"; empty when
// there is none.
std::string ConfigFolderOf(const std::string& path);

}  // namespace orvik
