#pragma once
// The settings dialog: logging, the program's behaviour and run mode (desktop application or the
// systemd service, with the service's start and stop), and the devices' behaviour on failure.
#include <string>

#include "core/AppStateUnit.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FieldTable.h"

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace orvik {

namespace SettingsFormTexts {
inline constexpr const char* Caption = "Настройки";
inline constexpr const char* LogsPage = "Логи";
inline constexpr const char* ProgramPage = "Настройки программы";
inline constexpr const char* DevicesPage = "Работа с устройствами";
inline constexpr const char* LogsGroup = " Протокол ";
inline constexpr const char* BehaviourGroup = " Поведение программы ";
inline constexpr const char* ModesGroup = " Режимы работы ";
inline constexpr const char* TagValuesGroup = " Значения тегов";
inline constexpr const char* EnableLogs = "Включить протоколирование";
inline constexpr const char* LogsSize = "Максимальный размер файла (МБ)    ";
inline constexpr const char* DiskQuota = "Квота дискового пространства (МБ)";
inline constexpr const char* SaveData = "Сохранять в протокол обмен с устройствами";
inline constexpr const char* DisableWriteTagInfo = "Исключить из протокола информацию о записи в теги";
inline constexpr const char* SaveMQTT = "Сохранять в протокол логи MQTT";
inline constexpr const char* SaveMQTTExtended = "Расширенные логи MQTT";
inline constexpr const char* SaveOPCDA = "Сохранять в протокол логи подключений к OPCDA серверам";
inline constexpr const char* SaveOPCUA = "Сохранять в протокол логи OPCUA";
inline constexpr const char* GUIMode = "Оконное приложение";
// The entry is a desktop session's autostart entry: it starts the program at the user's login to
// the desktop, not with the machine, and the box says so.
inline constexpr const char* AutoStart = "Запускать приложение при входе в сеанс рабочего стола";
inline constexpr const char* HideApp = "Скрывать приложение в трей после запуска";
inline constexpr const char* UpdatePeriod = "Период обновления тегов на экране (мс)";
inline constexpr const char* UpdatePeriodHint =
    "Период в мс с которым обновляются значение и состояния тегов в интерфейсе программы, при запущенном "
    "опросе устройств";
inline constexpr const char* ServiceMode = "Системная служба";
inline constexpr const char* StartMode = "Запуск";
inline constexpr const char* StartAuto = "Автоматически";
inline constexpr const char* StartManual = "Вручную";
inline constexpr const char* ServiceStart = "Старт";
inline constexpr const char* ServiceStop = "Стоп";
// What the machine has: the systemd unit and whether a service instance runs.
inline constexpr const char* ServiceNotInstalled = "Служба не установлена";
inline constexpr const char* ServiceStopped = "Служба установлена и остановлена";
inline constexpr const char* ServiceRunning = "Служба установлена и запущена";
inline constexpr const char* WineRoot = "Символ диска для root (/) в Wine";
inline constexpr const char* ZeroValues = "Обнулять теги при запуске опроса";
inline constexpr const char* FailAction = "Значения тегов при отказе";
inline constexpr const char* FailKeep = "Оставить последнее достоверное";
inline constexpr const char* FailZero = "Обнулить значения";
inline constexpr const char* FailEmpty = "Выставить пустые значения";
inline constexpr const char* EnableChannelSwitch = "Разрешить переключение каналов";
inline constexpr const char* EnableSwitchDevicePoll = "Разрешить включение/выключение опроса устройств";
inline constexpr const char* EnableSwitchDevicePollHint =
    "Разрешает переключать опрос устройств с помощью контекстного меню при подключенном OPC клиенте";
inline constexpr const char* WaitWriteOPCUA = "Ожидать завершения процедуры записи по OPC UA команде";
inline constexpr const char* Apply = "Применить";
inline constexpr const char* ModeError = "Ошибка при смене режима работы: %s";
inline constexpr const char* AutoRunCaption = "OPC Server";
// Error boxes of the dialog are captioned with the application's title.
inline constexpr const char* ErrorCaption = "Orvik сервер";
}  // namespace SettingsFormTexts

class TAppSettings;
class TTablePanel;

// The application settings the dialog shows, written by "Применить" once every one passed its check.
// The run mode and the service's start are the dialog's own (they are no stored setting).
const TFormTableOf<TAppSettings>& SettingsFormTable();

class TSettingsForm : public TModalForm {
public:
    explicit TSettingsForm(QWidget* owner = nullptr);

    void InitControls();
    // The mode stored by the last switch. A machine never switched stores none: it runs as the
    // service only where the service's unit is installed, else as the desktop application.
    void GetAppModeInfo();
    void SetGUIElements(bool enable);
    void SetServiceElements(bool enable);
    void SetLogsState();
    // "Применить": the settings, the run mode, then the controls again; a refused field stops it there.
    void ApplyClick();
    // False when a field was refused (and marked): then nothing is written.
    bool ApplySettings();
    void SetAppMode();
    // "Старт" and "Стоп": the desktop lock is let go while the service starts or stops.
    void RunStopClick(bool start);

    TAppMode GetCurrentMode() const { return FAppCurrentMode; }
    // The settings' fields (tests walk its rows).
    TTablePanel& GetPanel() const { return *FFields; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildModes();
    void GUIRadioClick();
    void ServiceRadioClick();
    QWidget* Field(const char* name) const;

    TAppMode FAppCurrentMode = amGUI;
    int FServiceStartMode = 2;
    bool FShown = false;

    TTablePanel* FFields = nullptr;
    QRadioButton* GUIModeRadioButton = nullptr;
    QRadioButton* ServiceModeRadioButton = nullptr;
    QComboBox* StartModeComboBox = nullptr;
    QPushButton* ServiceStartButton = nullptr;
    QPushButton* ServiceStopButton = nullptr;
    QLabel* ServiceStateLabel = nullptr;
};

// Runs the dialog modally, registered with the dialog register while it runs.
void EditAppSettings(QWidget* owner);

}  // namespace orvik
