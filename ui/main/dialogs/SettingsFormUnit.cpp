/*
 * Shows the program's settings and applies them on a button. Most fields are rows of
 * SettingsFormTable, from which a TTablePanel builds the widgets and moves values to and from
 * AppSettings(). The choice between desktop and service mode is outside the table: BuildModes adds
 * its widgets to one of the panel's boxes, GetAppModeInfo reads the state and SetAppMode writes
 * it. Apply runs ApplySettings, SetAppMode and InitControls in that order, and a refusal by the
 * first stops the other two.
 */
#include "ui/main/dialogs/SettingsFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <filesystem>
#include <string>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/SettingsTable.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/main/window/MainFormBase.h"
#include "ui/main/window/ServiceControl.h"

namespace orvik {

using forms::Q;

namespace {
using TSettingsFormRow = TFieldRowOf<TAppSettings>;
constexpr int SettingsFormNumberWidth = 90;
// The logging controls that follow "Включить протоколирование".
constexpr const char* SettingsFormLogControls[] = {
    "LogsSizeEdit", "DiskQuotaEdit",       "SaveDataBox",  "DisableWriteTagInfoCheckBox",
    "SaveMQTTBox",  "SaveMQTTExtendedBox", "SaveOPCDABox", "SaveOPCUABox"};

// Follows the running process's own link in /proc, which gives the full path however the program
// was started. The error_code overload does not throw for a failed read; the result is then an
// empty string.
std::string ProgramPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

// A null key is passed for rows that are given a Get and Set of their own afterwards, as the
// autostart and Wine rows are.
TSettingsFormRow SettingsFormRow(const char* page, const char* box, const char* name, TFieldKind kind,
                                 const char* caption, const char* key) {
    return SettingRow<TAppSettings>(page, box, name, kind, caption, key, TApplyMode::amOnOk);
}

TSettingsFormRow SettingsFormBox(const char* page, const char* name, const char* caption) {
    return BoxRow<TAppSettings>(page, name, caption);
}

// A log size its setting refuses (a log file of no size would be closed at every line) is kept as a
// text that is no number is, and the other settings are still written.
TRuleResult SettingsFormLogSize(std::string_view text) {
    TRuleResult r;
    try {
        const std::int64_t size = StringToIntExt(text, false);
        // Asks the setting's own check, so its limits are not repeated here. The number is turned
        // back into text first, which means the check sees its plain decimal form and not what was
        // typed.
        if (CheckSettingText(*TAppSettings::Settings().Find("maxlogsize"), std::to_string(size)).empty())
            r.Value = size;
    } catch (...) {
        // No number: kept as well.
    }
    // A refused size and a text that is no number both arrive here without a Value and are
    // reported in the same way.
    r.Unparsed = !r.Ok();
    return r;
}
}  // namespace

// Built once, on the first call, and shared by every dialog after that. The bindings therefore
// capture no settings object but get one as an argument.
const TFormTableOf<TAppSettings>& SettingsFormTable() {
    static const TFormTableOf<TAppSettings> table = [] {
        using namespace SettingsFormTexts;
        using K = TFieldKind;
        constexpr const char* logs = "LogsTabSheet";
        constexpr const char* program = "ProgramTabSheet";
        constexpr const char* devices = "DevicesTabSheet";
        TFormTableOf<TAppSettings> t;
        t.Caption = Caption;
        t.Pages = {{logs, LogsPage}, {program, ProgramPage}, {devices, DevicesPage}};
        TSettingsFormRow logSize =
            SettingsFormRow(logs, "LogsGroupBox", "LogsSizeEdit", K::fkInteger, LogsSize, "maxlogsize");
        logSize.Rule = TFieldRule::Checked(SettingsFormLogSize);
        // The desktop's autostart entry, no stored setting; a failure is shown and the rest still applies.
        TSettingsFormRow autoStart = SettingsFormRow(program, "BehaviourGroupBox", "AutoStartCheckBox",
                                                     K::fkCheck, AutoStart, nullptr);
        autoStart.Binding.Scope = nullptr;
        // Reads the desktop's autostart entry itself and ignores the settings object, so the box
        // shows the entry as it is now.
        autoStart.Binding.Get = [](const TAppSettings&) {
            return TSettingValue(GetAutoRun(MainFormTexts::AutoRunName));
        };
        autoStart.Binding.Set = [](TAppSettings&, const TSettingValue& v) {
            try {
                SetAutorun(std::get<bool>(v), MainFormTexts::AutoRunName, ProgramPath());
            } catch (const std::exception& e) {
                // Already logged.
                Messages().Error(AutoRunCaption, e.what());
            }
        };
        TSettingsFormRow period = SettingsFormRow(program, "BehaviourGroupBox", "UpdatePeriodEdit",
                                                  K::fkInteger, UpdatePeriod, "updateperiod");
        period.Hint = UpdatePeriodHint;
        // Never under Wine here: the row is built for the setting's sake and stays hidden.
        TSettingsFormRow wine = SettingsFormRow(program, "BehaviourGroupBox", "WineRootMapComboBox",
                                                K::fkCombo, WineRoot, nullptr);
        wine.Binding.Scope = nullptr;
        wine.Binding.Get = [](const TAppSettings& s) { return TSettingValue(s.GetWineRoot()); };
        wine.Binding.Set = [](TAppSettings& s, const TSettingValue& v) {
            s.SetWineRoot(std::get<std::string>(v));
        };
        // Offers the letters A to Z, with the same one-letter string given twice in each choice.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            wine.Choices.push_back({std::string(1, letter), std::string(1, letter), {}});
        wine.Visible = [](const TAppSettings&) { return false; };
        TSettingsFormRow failAction = SettingsFormRow(devices, "TagValuesGroupBox", "FailActionComboBox",
                                                      K::fkCombo, FailAction, "failaction");
        // The setting holds a number, 0 to keep, 1 for zero and 2 for empty, so a choice's value
        // matters here and not its place in the list.
        failAction.Choices = {{FailKeep, std::int64_t{0}, {}},
                              {FailZero, std::int64_t{1}, {}},
                              {FailEmpty, std::int64_t{2}, {}}};
        // Kept for the setting; the dialog never offers it.
        TSettingsFormRow channelSwitch =
            SettingsFormRow(devices, "TagValuesGroupBox", "EnableChannelSwitchBox", K::fkCheck,
                            EnableChannelSwitch, "enablechannelswitch");
        channelSwitch.Visible = [](const TAppSettings&) { return false; };
        channelSwitch.Enabled = [](const TAppSettings&) { return false; };
        TSettingsFormRow devicePoll =
            SettingsFormRow(devices, "TagValuesGroupBox", "EnableSwitchDevicePollCheckBox", K::fkCheck,
                            EnableSwitchDevicePoll, "enableswitchdevicepoll");
        devicePoll.Hint = EnableSwitchDevicePollHint;
        // The rows prepared above are copied into this list. A change to one of them has to be
        // made before this point, or the table will not have it.
        t.Fields = {
            SettingsFormBox(logs, "LogsGroupBox", LogsGroup),
            SettingsFormRow(logs, "LogsGroupBox", "EnableLogsBox", K::fkCheck, EnableLogs, "enablelogs"),
            logSize,
            SettingsFormRow(logs, "LogsGroupBox", "DiskQuotaEdit", K::fkInteger, DiskQuota, "diskquota"),
            SettingsFormRow(logs, "LogsGroupBox", "SaveDataBox", K::fkCheck, SaveData, "savepoll"),
            SettingsFormRow(logs, "LogsGroupBox", "DisableWriteTagInfoCheckBox", K::fkCheck,
                            DisableWriteTagInfo, "disablewriteinfo"),
            SettingsFormRow(logs, "LogsGroupBox", "SaveMQTTBox", K::fkCheck, SaveMQTT, "savemqtt"),
            SettingsFormRow(logs, "LogsGroupBox", "SaveMQTTExtendedBox", K::fkCheck, SaveMQTTExtended,
                            "extendmqtt"),
            SettingsFormRow(logs, "LogsGroupBox", "SaveOPCDABox", K::fkCheck, SaveOPCDA, "saveopcda"),
            SettingsFormRow(logs, "LogsGroupBox", "SaveOPCUABox", K::fkCheck, SaveOPCUA, "saveopcua"),
            SettingsFormBox(program, "ModesGroupBox", ModesGroup),
            SettingsFormBox(program, "BehaviourGroupBox", BehaviourGroup),
            autoStart,
            SettingsFormRow(program, "BehaviourGroupBox", "HideAppCheckBox", K::fkCheck, HideApp, "hideapp"),
            period,
            wine,
            SettingsFormBox(devices, "TagValuesGroupBox", TagValuesGroup),
            SettingsFormRow(devices, "TagValuesGroupBox", "ZeroValuesCheckBox", K::fkCheck, ZeroValues,
                            "zerovalues"),
            failAction,
            channelSwitch,
            devicePoll,
            SettingsFormRow(devices, "TagValuesGroupBox", "WaitWriteOPCUABox", K::fkCheck, WaitWriteOPCUA,
                            "waitopcuawrite"),
        };
        return t;
    }();
    return table;
}

TSettingsForm::TSettingsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("SettingsForm");
    SetFixedBorder(true);
    setWindowTitle(Q(SettingsFormTexts::Caption));
    auto* column = new QVBoxLayout(this);
    const TFormTableOf<TAppSettings>& table = SettingsFormTable();
    // The source gets the settings through a function instead of a stored pointer. The table is a
    // static object, so it outlives the panel that uses it.
    FFields = new TTablePanel(this, table, std::make_unique<TFieldSourceOf<TAppSettings>>(table.Fields, [] {
                                  return &AppSettings();
                              }));
    for (const char* name : {"LogsSizeEdit", "DiskQuotaEdit", "UpdatePeriodEdit"})
        Field(name)->setMaximumWidth(SettingsFormNumberWidth);
    // The cast relies on this row being an fkCheck field in the table. Changing the row's kind
    // means changing this line and the same casts in SetLogsState and SetGUIElements.
    connect(static_cast<QCheckBox*>(Field("EnableLogsBox")), &QCheckBox::toggled, this,
            [this] { SetLogsState(); });
    // Needs FFields to exist, because the mode widgets go into one of the panel's own group boxes.
    BuildModes();
    column->addWidget(FFields);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* apply = new QPushButton(Q(SettingsFormTexts::Apply), this);
    apply->setObjectName("Button2");
    // Keeps Enter in an edit field from pressing Apply, which a push button in a dialog would
    // otherwise be open to.
    apply->setAutoDefault(false);
    connect(apply, &QPushButton::clicked, this, [this] { ApplyClick(); });
    buttons->addWidget(apply);
    column->addLayout(buttons);
}

// Finds a widget by object name and returns null when none matches. Callers use the result without
// a test, so the names they pass must stay the same as those in the table.
QWidget* TSettingsForm::Field(const char* name) const {
    return FFields->findChild<QWidget*>(name);
}

// The table declares ModesGroupBox with no fields of its own, leaving the box for the rows added
// here. The code counts on that box having a form layout.
void TSettingsForm::BuildModes() {
    QWidget* modes = FFields->FindContainer("ModesGroupBox");
    auto* rows = qobject_cast<QFormLayout*>(modes->layout());
    GUIModeRadioButton = new QRadioButton(Q(SettingsFormTexts::GUIMode), modes);
    GUIModeRadioButton->setObjectName("GUIModeRadioButton");
    ServiceModeRadioButton = new QRadioButton(Q(SettingsFormTexts::ServiceMode), modes);
    ServiceModeRadioButton->setObjectName("ServiceModeRadioButton");
    // Switching modes makes both radio buttons emit toggled, one going off and one going on. The
    // test lets only the newly ticked one act, so the controls are updated once per switch.
    connect(GUIModeRadioButton, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) GUIRadioClick();
    });
    connect(ServiceModeRadioButton, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) ServiceRadioClick();
    });
    StartModeComboBox = new QComboBox(modes);
    StartModeComboBox->setObjectName("StartModeComboBox");
    StartModeComboBox->addItem(Q(SettingsFormTexts::StartAuto));
    StartModeComboBox->addItem(Q(SettingsFormTexts::StartManual));
    ServiceStartButton = forms::MakeButton("ServiceStartButton", SettingsFormTexts::ServiceStart);
    ServiceStopButton = forms::MakeButton("ServiceStopButton", SettingsFormTexts::ServiceStop);
    connect(ServiceStartButton, &QPushButton::clicked, this, [this] { RunStopClick(true); });
    connect(ServiceStopButton, &QPushButton::clicked, this, [this] { RunStopClick(false); });
    // The start mode and the two buttons share one container so that they form a single row,
    // indented to sit under the service radio button.
    auto* service = new QWidget(modes);
    auto* serviceRow = new QHBoxLayout(service);
    serviceRow->setContentsMargins(20, 0, 0, 0);
    serviceRow->addWidget(
        forms::MakeLabel("StartModeComboBox", SettingsFormTexts::StartMode, StartModeComboBox));
    serviceRow->addWidget(StartModeComboBox);
    serviceRow->addWidget(ServiceStartButton);
    serviceRow->addWidget(ServiceStopButton);
    serviceRow->addStretch();
    ServiceStateLabel = new QLabel(modes);
    ServiceStateLabel->setObjectName("ServiceStateLabel");
    ServiceStateLabel->setContentsMargins(20, 0, 0, 0);
    rows->addRow(GUIModeRadioButton);
    rows->addRow(ServiceModeRadioButton);
    rows->addRow(service);
    rows->addRow(ServiceStateLabel);
}

void TSettingsForm::showEvent(QShowEvent* event) {
    // The fields are filled at the first show made by the program, not in the constructor. Later
    // shows, such as a restore by the window system, must not refill them over edits that were not
    // applied yet.
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        InitControls();
    }
    TModalForm::showEvent(event);
}

void TSettingsForm::InitControls() {
    // Filling writes nothing back.
    FFields->Fill();
    // The order matters: SetLogsState reads a check box that Fill has set, and GetAppModeInfo may
    // untick autostart, which a later Fill would put back.
    FFields->RefreshStates();
    GetAppModeInfo();
    SetLogsState();
}

void TSettingsForm::GetAppModeInfo() {
    // The stored mode reads as the service when no switch ever wrote it, as where the service is
    // registered with the program; here nothing is written before the first switch.
    const bool switched = ReadServiceStartMode().has_value();
    // A stored service mode counts only if a start mode was recorded or the unit exists. With
    // neither, the dialog shows desktop mode; with just the unit present, it shows service mode.
    // The qualifier picks the free function over this method of the same name.
    FAppCurrentMode = orvik::GetAppModeInfo() && (switched || ServiceUnitExists()) ? amService : amGUI;
    QRadioButton* radio = FAppCurrentMode == amService ? ServiceModeRadioButton : GUIModeRadioButton;
    {
        const forms::TQuietFill quiet{radio};
        radio->setChecked(true);
    }
    // The handler is called directly because a radio button that is already ticked emits no
    // toggled, which is the case when Apply reloads an unchanged mode.
    if (FAppCurrentMode == amService)
        ServiceRadioClick();
    else
        GUIRadioClick();
}

// Both radio handlers set both groups, always in opposite states, so it does not matter which of
// them ran last.
void TSettingsForm::GUIRadioClick() {
    const bool checked = GUIModeRadioButton->isChecked();
    SetGUIElements(checked);
    SetServiceElements(!checked);
}

void TSettingsForm::ServiceRadioClick() {
    const bool checked = ServiceModeRadioButton->isChecked();
    SetServiceElements(checked);
    SetGUIElements(!checked);
}

void TSettingsForm::SetGUIElements(bool enable) {
    auto* autoStart = static_cast<QCheckBox*>(Field("AutoStartCheckBox"));
    autoStart->setEnabled(enable);
    // Service mode clears the autostart tick as well as disabling the box. Going back to desktop
    // mode enables the box again but does not restore the tick; only the next fill reads it anew.
    if (!enable) autoStart->setChecked(false);
    Field("HideAppCheckBox")->setEnabled(enable);
    Field("UpdatePeriodEdit")->setEnabled(enable);
}

void TSettingsForm::SetServiceElements(bool enable) {
    // A service never set up reads as automatic start, and neither button can act on it.
    const bool unit = ServiceUnitExists();
    // The running state is asked for only when the unit exists, so a missing service counts as
    // stopped for the buttons and gets its own text in the label.
    const bool running = unit && GetIsOPCServerRunningAsService();
    ServiceStateLabel->setText(Q(!unit     ? SettingsFormTexts::ServiceNotInstalled
                                 : running ? SettingsFormTexts::ServiceRunning
                                           : SettingsFormTexts::ServiceStopped));
    FServiceStartMode = ReadServiceStartMode().value_or(2);
    // Start mode 2 is automatic, at index 0, and 3 is manual, at index 1. A recorded 3 selects
    // index 1 only while the unit exists; without the unit the list shows automatic.
    StartModeComboBox->setCurrentIndex(unit && FServiceStartMode == 3 ? 1 : 0);
    StartModeComboBox->setEnabled(enable);
    // The buttons follow the applied mode and not just the radio button. Ticking service mode
    // while desktop mode is in force leaves both disabled until Apply has switched over. After
    // that exactly one is enabled, depending on whether the service runs.
    if (!enable || !unit || FAppCurrentMode != amService) {
        ServiceStartButton->setEnabled(false);
        ServiceStopButton->setEnabled(false);
    } else {
        ServiceStartButton->setEnabled(!running);
        ServiceStopButton->setEnabled(running);
    }
}

void TSettingsForm::SetLogsState() {
    const bool on = static_cast<QCheckBox*>(Field("EnableLogsBox"))->isChecked();
    // Only the enabled state changes, so the values in these controls survive switching logging
    // off and on again.
    for (const char* name : SettingsFormLogControls) Field(name)->setEnabled(on);
}

void TSettingsForm::ApplyClick() {
    // When a field is refused, the mode is left alone and the controls are not reloaded, so what
    // the user typed stays there to be corrected.
    if (!ApplySettings()) return;
    SetAppMode();
    // Reads everything back, so the dialog shows the state really reached, also after a mode
    // switch that failed.
    InitControls();
}

bool TSettingsForm::ApplySettings() {
    TAppSettings& s = AppSettings();
    // Has to be taken before the panel applies its fields, since they are written into this same
    // object.
    const bool logsWere = s.EnableLogs;
    if (!FFields->Apply()) return false;
    ApplyLogSettings();
    // The logs are restarted only when the logging switch itself flipped. A new size or quota
    // alone goes through ApplyLogSettings without a restart.
    if (logsWere != s.EnableLogs) {
        StopLogs();
        StartLogs();
    }
    // Each successful Apply turns this off, and the dialog has no field for it. It is set before
    // the save so that the saved settings include it.
    s.SendErrors = false;
    SaveAppSettings();
    return true;
}

void TSettingsForm::SetAppMode() {
    try {
        if (ServiceModeRadioButton->isChecked()) {
            const int wanted = StartModeComboBox->currentIndex() == 1 ? 3 : 2;
            // Acts only on a real difference. With the service in force and start mode 2, choosing
            // manual makes wanted 3 and calls SetAppMode, while leaving automatic selected does
            // nothing. Both members are set before a call that may throw, but ApplyClick then runs
            // InitControls, which reads them again.
            if (FAppCurrentMode != amService || wanted != FServiceStartMode) {
                FAppCurrentMode = amService;
                FServiceStartMode = wanted;
                orvik::SetAppMode(amService, wanted);
            }
        } else if (FAppCurrentMode != amGUI) {
            FAppCurrentMode = amGUI;
            // Leaving service mode passes 3, the manual start mode, whatever the list shows.
            orvik::SetAppMode(amGUI, 3);
        }
    } catch (const std::exception& e) {
        Messages().Error(SettingsFormTexts::ErrorCaption,
                         fmt::sprintf(SettingsFormTexts::ModeError, e.what()));
    }
}

void TSettingsForm::RunStopClick(bool start) {
    // The service refuses to start while a desktop instance holds its lock.
    const bool held = GetAppMutexHeld();
    // The lock is released for a stop as well as for a start; whether it was held is remembered
    // above so that it can be taken back.
    CloseAppMutex();
    std::string error;
    try {
        error = TServiceControl::RunStop(start);
    } catch (const std::exception& e) {
        // An exception ends up in the same text as a returned error, so the code below still takes
        // the lock back.
        error = e.what();
    }
    if (held) {
        std::string lockError;
        // Failing to regain the lock is only logged, so the user sees just the message about the
        // service itself.
        if (!CreateAppMutex(&lockError)) SaveAppLog(lockError);
    }
    // Shown after the lock has been dealt with, so the program does not sit without it while the
    // message waits for an answer.
    if (!error.empty()) Messages().Error(SettingsFormTexts::ErrorCaption, error);
    // Queries the service again, so the state label and the two buttons match what the command
    // achieved.
    ServiceRadioClick();
}

// Returns nothing, because Apply has already written and saved the settings by the time the dialog
// closes.
void EditAppSettings(QWidget* owner) {
    TSettingsForm form(owner);
    TRegisteredDialog(form).Exec();
}

}  // namespace orvik
