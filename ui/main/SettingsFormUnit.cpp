/*
 * Builds the modal program settings dialog and carries values both ways between its controls and
 * the shared AppSettings object. The constructor only creates the controls; the first show fills
 * them, and Apply writes the settings, then switches between desktop and service mode, then fills
 * everything again from the stored state. The mode radios decide which controls are enabled, and
 * the fields for the current mode and service start mode hold what was last read or asked for, so
 * a mode change is requested only when something differs. Failures of autostart, mode change and
 * service control are shown as messages and leave the dialog open.
 */
#include "ui/main/SettingsFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/main/MainFormBase.h"
#include "ui/main/ServiceControl.h"

namespace orvik {

using forms::Q;

namespace {
// Smallest log size ApplySettings accepts, so 0 and negative numbers are refused.
constexpr std::int32_t MinLogSizeMB = 1;

// The whole text must be one number that fits 32 bits, otherwise nothing is returned. "12" gives
// 12 and "-3" gives -3, while "12 " fails because parsing stops before the space, and
// "99999999999" fails as out of range. Leading spaces and a plus sign are refused too.
std::optional<std::int32_t> ParseInt(const QString& text) {
    const std::string s = text.toStdString();
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Asks Linux for the path of the running executable. The error_code overload keeps a failed read
// from throwing; the caller gets an empty string instead.
std::string ProgramPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption) {
    auto* box = new QCheckBox(Q(caption), parent);
    box->setObjectName(name);
    return box;
}

// The edit takes free text without a validator; what was typed is checked only when ApplySettings
// parses it.
QLineEdit* Edit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMaximumWidth(90);
    return edit;
}

// Item order matters to callers: the index of the fail action is stored as it is, and the start
// mode index is translated to 2 or 3. Reordering the items would change the meaning of saved
// values.
QComboBox* List(QWidget* parent, const char* name, std::initializer_list<const char*> items) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    for (const char* item : items) combo->addItem(Q(item));
    return combo;
}

// A caption and its control side by side, the caption named after the control.
QWidget* Labelled(QWidget* parent, const char* caption, QWidget* control) {
    // The returned row owns both widgets, so hiding it hides caption and control together, as is
    // done with WineRow.
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(Q(caption), row);
    // The control must already have its object name here: "UpdatePeriodEdit" gives
    // "UpdatePeriodEditLabel".
    label->setObjectName(control->objectName() + "Label");
    label->setBuddy(control);
    control->setParent(row);
    line->addWidget(label);
    line->addWidget(control);
    line->addStretch();
    return row;
}
}  // namespace

// Leaves the controls without values; showEvent fills them through InitControls.
TSettingsForm::TSettingsForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("SettingsForm");
    setWindowTitle(Q(SettingsFormTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* pages = new QTabWidget(this);
    pages->setObjectName("PageControl1");
    BuildLogsPage(*pages);
    BuildProgramPage(*pages);
    BuildDevicesPage(*pages);
    column->addWidget(pages);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* apply = new QPushButton(Q(SettingsFormTexts::Apply), this);
    apply->setObjectName("Button2");
    // Without this, Enter pressed in an edit could trigger Apply through the dialog's auto-default
    // button.
    apply->setAutoDefault(false);
    connect(apply, &QPushButton::clicked, this, [this] { ApplyClick(); });
    buttons->addWidget(apply);
    column->addLayout(buttons);
}

void TSettingsForm::BuildLogsPage(QTabWidget& pages) {
    auto* page = new QWidget(&pages);
    page->setObjectName("LogsTabSheet");
    auto* pageColumn = new QVBoxLayout(page);
    auto* group = new QGroupBox(Q(SettingsFormTexts::LogsGroup), page);
    group->setObjectName("LogsGroupBox");
    auto* column = new QVBoxLayout(group);
    EnableLogsBox = Check(group, "EnableLogsBox", SettingsFormTexts::EnableLogs);
    // Reacts to the user's clicks only; InitControls blocks this signal while filling and calls
    // SetLogsState itself.
    connect(EnableLogsBox, &QCheckBox::toggled, this, [this] { SetLogsState(); });
    LogsSizeEdit = Edit(group, "LogsSizeEdit");
    DiskQuotaEdit = Edit(group, "DiskQuotaEdit");
    column->addWidget(EnableLogsBox);
    // The two captions share one column so that the edits line up.
    auto* sizes = new QFormLayout;
    sizes->setContentsMargins(0, 0, 0, 0);
    auto* sizeLabel = new QLabel(Q(SettingsFormTexts::LogsSize), group);
    sizeLabel->setObjectName("LogsSizeEditLabel");
    auto* quotaLabel = new QLabel(Q(SettingsFormTexts::DiskQuota), group);
    quotaLabel->setObjectName("DiskQuotaEditLabel");
    sizes->addRow(sizeLabel, LogsSizeEdit);
    sizes->addRow(quotaLabel, DiskQuotaEdit);
    column->addLayout(sizes);
    SaveDataBox = Check(group, "SaveDataBox", SettingsFormTexts::SaveData);
    DisableWriteTagInfoCheckBox =
        Check(group, "DisableWriteTagInfoCheckBox", SettingsFormTexts::DisableWriteTagInfo);
    SaveMQTTBox = Check(group, "SaveMQTTBox", SettingsFormTexts::SaveMQTT);
    SaveMQTTExtendedBox = Check(group, "SaveMQTTExtendedBox", SettingsFormTexts::SaveMQTTExtended);
    SaveOPCDABox = Check(group, "SaveOPCDABox", SettingsFormTexts::SaveOPCDA);
    SaveOPCUABox = Check(group, "SaveOPCUABox", SettingsFormTexts::SaveOPCUA);
    for (QWidget* box :
         {static_cast<QWidget*>(SaveDataBox), static_cast<QWidget*>(DisableWriteTagInfoCheckBox),
          static_cast<QWidget*>(SaveMQTTBox), static_cast<QWidget*>(SaveMQTTExtendedBox),
          static_cast<QWidget*>(SaveOPCDABox), static_cast<QWidget*>(SaveOPCUABox)})
        column->addWidget(box);
    pageColumn->addWidget(group);
    pageColumn->addStretch();
    pages.addTab(page, Q(SettingsFormTexts::LogsPage));
}

void TSettingsForm::BuildProgramPage(QTabWidget& pages) {
    auto* page = new QWidget(&pages);
    page->setObjectName("ProgramTabSheet");
    auto* pageColumn = new QVBoxLayout(page);

    auto* behaviour = new QGroupBox(Q(SettingsFormTexts::BehaviourGroup), page);
    behaviour->setObjectName("BehaviourGroupBox");
    auto* behaviourColumn = new QVBoxLayout(behaviour);
    AutoStartCheckBox = Check(behaviour, "AutoStartCheckBox", SettingsFormTexts::AutoStart);
    HideAppCheckBox = Check(behaviour, "HideAppCheckBox", SettingsFormTexts::HideApp);
    UpdatePeriodEdit = Edit(behaviour, "UpdatePeriodEdit");
    UpdatePeriodEdit->setToolTip(Q(SettingsFormTexts::UpdatePeriodHint));
    behaviourColumn->addWidget(AutoStartCheckBox);
    behaviourColumn->addWidget(HideAppCheckBox);
    behaviourColumn->addWidget(Labelled(behaviour, SettingsFormTexts::UpdatePeriod, UpdatePeriodEdit));
    WineRootMapComboBox = new QComboBox(behaviour);
    WineRootMapComboBox->setObjectName("WineRootMapComboBox");
    // Fills indexes 0 to 25 with "A" to "Z". The stored root is matched by text, not by index.
    for (char letter = 'A'; letter <= 'Z'; ++letter) WineRootMapComboBox->addItem(QString(QChar(letter)));
    WineRow = Labelled(behaviour, SettingsFormTexts::WineRoot, WineRootMapComboBox);
    behaviourColumn->addWidget(WineRow);
    // Never under Wine here: the row is built for the setting's sake and stays hidden.
    WineRow->hide();

    auto* modes = new QGroupBox(Q(SettingsFormTexts::ModesGroup), page);
    modes->setObjectName("ModesGroupBox");
    auto* modesColumn = new QVBoxLayout(modes);
    GUIModeRadioButton = new QRadioButton(Q(SettingsFormTexts::GUIMode), modes);
    GUIModeRadioButton->setObjectName("GUIModeRadioButton");
    ServiceModeRadioButton = new QRadioButton(Q(SettingsFormTexts::ServiceMode), modes);
    ServiceModeRadioButton->setObjectName("ServiceModeRadioButton");
    // Switching the pair makes both radios emit toggled, one going off and one going on. Only the
    // one going on is handled, so a switch updates the controls once.
    connect(GUIModeRadioButton, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) GUIRadioClick();
    });
    connect(ServiceModeRadioButton, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) ServiceRadioClick();
    });
    StartModeComboBox =
        List(modes, "StartModeComboBox", {SettingsFormTexts::StartAuto, SettingsFormTexts::StartManual});
    // Start and Stop act on the service at once and do not wait for Apply.
    ServiceStartButton = new QPushButton(Q(SettingsFormTexts::ServiceStart), modes);
    ServiceStartButton->setObjectName("ServiceStartButton");
    ServiceStartButton->setAutoDefault(false);
    ServiceStopButton = new QPushButton(Q(SettingsFormTexts::ServiceStop), modes);
    ServiceStopButton->setObjectName("ServiceStopButton");
    ServiceStopButton->setAutoDefault(false);
    connect(ServiceStartButton, &QPushButton::clicked, this, [this] { RunStopClick(true); });
    connect(ServiceStopButton, &QPushButton::clicked, this, [this] { RunStopClick(false); });
    modesColumn->addWidget(GUIModeRadioButton);
    modesColumn->addWidget(ServiceModeRadioButton);
    auto* serviceRow = new QHBoxLayout;
    serviceRow->setContentsMargins(20, 0, 0, 0);
    auto* startLabel = new QLabel(Q(SettingsFormTexts::StartMode), modes);
    startLabel->setObjectName("StartModeComboBoxLabel");
    startLabel->setBuddy(StartModeComboBox);
    serviceRow->addWidget(startLabel);
    serviceRow->addWidget(StartModeComboBox);
    serviceRow->addWidget(ServiceStartButton);
    serviceRow->addWidget(ServiceStopButton);
    serviceRow->addStretch();
    modesColumn->addLayout(serviceRow);

    // The modes group is built second but placed first, above the behaviour group that it enables
    // and disables.
    pageColumn->addWidget(modes);
    pageColumn->addWidget(behaviour);
    pageColumn->addStretch();
    pages.addTab(page, Q(SettingsFormTexts::ProgramPage));
}

void TSettingsForm::BuildDevicesPage(QTabWidget& pages) {
    auto* page = new QWidget(&pages);
    page->setObjectName("DevicesTabSheet");
    auto* pageColumn = new QVBoxLayout(page);
    auto* group = new QGroupBox(Q(SettingsFormTexts::TagValuesGroup), page);
    group->setObjectName("TagValuesGroupBox");
    auto* column = new QVBoxLayout(group);
    ZeroValuesCheckBox = Check(group, "ZeroValuesCheckBox", SettingsFormTexts::ZeroValues);
    // The selected index is the stored FailAction: 0 for keep, 1 for zero, 2 for empty.
    FailActionComboBox =
        List(group, "FailActionComboBox",
             {SettingsFormTexts::FailKeep, SettingsFormTexts::FailZero, SettingsFormTexts::FailEmpty});
    EnableChannelSwitchBox = Check(group, "EnableChannelSwitchBox", SettingsFormTexts::EnableChannelSwitch);
    EnableSwitchDevicePollCheckBox =
        Check(group, "EnableSwitchDevicePollCheckBox", SettingsFormTexts::EnableSwitchDevicePoll);
    EnableSwitchDevicePollCheckBox->setToolTip(Q(SettingsFormTexts::EnableSwitchDevicePollHint));
    WaitWriteOPCUABox = Check(group, "WaitWriteOPCUABox", SettingsFormTexts::WaitWriteOPCUA);
    column->addWidget(ZeroValuesCheckBox);
    column->addWidget(Labelled(group, SettingsFormTexts::FailAction, FailActionComboBox));
    column->addWidget(EnableChannelSwitchBox);
    column->addWidget(EnableSwitchDevicePollCheckBox);
    column->addWidget(WaitWriteOPCUABox);
    // Kept for the setting; the dialog never offers it.
    EnableChannelSwitchBox->setEnabled(false);
    // Though hidden, the box still takes the setting in InitControls and gives it back in
    // ApplySettings, so Apply leaves the stored value as it was.
    EnableChannelSwitchBox->hide();
    pageColumn->addWidget(group);
    pageColumn->addStretch();
    pages.addTab(page, Q(SettingsFormTexts::DevicesPage));
}

// Fills the controls on the first show made by the program. Spontaneous events come from the
// window system, such as a restore after minimising, and neither they nor later shows may
// overwrite what the user has typed.
void TSettingsForm::showEvent(QShowEvent* event) {
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        InitControls();
    }
    TModalForm::showEvent(event);
}

// Loads every control from the stored state. It also runs after Apply, so a refused entry gives
// way to the kept value: with 10 stored, typing 0 as the log size and applying brings back 10.
void TSettingsForm::InitControls() {
    const TAppSettings& s = AppSettings();
    {
        // Filling writes nothing back.
        const QSignalBlocker b1(EnableLogsBox), b2(LogsSizeEdit), b3(DiskQuotaEdit), b4(AutoStartCheckBox),
            b5(UpdatePeriodEdit), b6(FailActionComboBox), b7(WineRootMapComboBox);
        EnableLogsBox->setChecked(s.EnableLogs);
        LogsSizeEdit->setText(QString::number(s.MaxLogSize.load()));
        DiskQuotaEdit->setText(QString::number(s.DiskQuota.load()));
        SaveDataBox->setChecked(s.SavePoll);
        SaveMQTTBox->setChecked(s.SaveMQTT);
        SaveMQTTExtendedBox->setChecked(s.ExtendMQTT);
        SaveOPCDABox->setChecked(s.SaveOPCDA);
        SaveOPCUABox->setChecked(s.SaveOPCUA);
        DisableWriteTagInfoCheckBox->setChecked(s.DisableWriteInfo);
        // Autostart is queried by its entry name and not taken from AppSettings, so the tick
        // follows the actual registration.
        AutoStartCheckBox->setChecked(GetAutoRun(MainFormTexts::AutoRunName));
        HideAppCheckBox->setChecked(s.HideApp);
        UpdatePeriodEdit->setText(QString::number(s.UpdatePeriod.load()));
        ZeroValuesCheckBox->setChecked(s.ZeroValues);
        // A stored value beyond the list selects nothing: with three items, 2 selects the last and
        // 5 gives -1. ApplySettings later saves -1 as 0.
        FailActionComboBox->setCurrentIndex(
            s.FailAction.load() < FailActionComboBox->count() ? s.FailAction.load() : -1);
        EnableChannelSwitchBox->setChecked(s.EnableChannelSwitch);
        EnableSwitchDevicePollCheckBox->setChecked(s.EnableSwitchDevicePoll);
        WaitWriteOPCUABox->setChecked(s.WaitOPCUAWrite);
        // The list is not editable, so a stored text that matches no letter leaves the selection
        // unchanged.
        WineRootMapComboBox->setCurrentText(QString::fromStdString(s.GetWineRoot()));
    }
    WineRow->setVisible(false);
    // Must follow the fill: in service mode it clears the autostart tick that the fill may have
    // set.
    GetAppModeInfo();
    SetLogsState();
}

// Reads the mode the program is in, selects the matching radio and refreshes the controls that
// depend on it.
void TSettingsForm::GetAppModeInfo() {
    // The qualified name reaches the free function, which the member of the same name hides.
    FAppCurrentMode = orvik::GetAppModeInfo() ? amService : amGUI;
    QRadioButton* radio = FAppCurrentMode == amService ? ServiceModeRadioButton : GUIModeRadioButton;
    {
        // The signal is blocked and the handler called directly below. A radio that is already
        // checked emits nothing, so relying on the signal would skip the refresh after Apply.
        const QSignalBlocker blocker(radio);
        radio->setChecked(true);
    }
    if (FAppCurrentMode == amService)
        ServiceRadioClick();
    else
        GUIRadioClick();
}

// Derives both groups from the radio's real state, so exactly one of the two is enabled.
// ServiceRadioClick mirrors it.
void TSettingsForm::GUIRadioClick() {
    const bool checked = GUIModeRadioButton->isChecked();
    SetGUIElements(checked);
    SetServiceElements(!checked);
}

// Besides handling the radio, this serves RunStopClick as the way to refresh the Start and Stop
// buttons.
void TSettingsForm::ServiceRadioClick() {
    const bool checked = ServiceModeRadioButton->isChecked();
    SetServiceElements(checked);
    SetGUIElements(!checked);
}

// Enables the desktop-only options. Hide and update period keep their values while disabled and
// are still saved by Apply.
void TSettingsForm::SetGUIElements(bool enable) {
    AutoStartCheckBox->setEnabled(enable);
    // Clearing the tick makes the next Apply switch desktop autostart off once service mode is
    // chosen. Returning to GUI mode enables the box but does not put the tick back.
    if (!enable) AutoStartCheckBox->setChecked(false);
    HideAppCheckBox->setEnabled(enable);
    UpdatePeriodEdit->setEnabled(enable);
}

void TSettingsForm::SetServiceElements(bool enable) {
    // A service never set up reads as automatic start, and neither button can act on it.
    const bool unit = ServiceUnitExists();
    // Read afresh on every call, so SetAppMode compares the user's choice with the latest known
    // mode. Here 2 stands for automatic and 3 for manual, and an unreadable mode counts as 2.
    FServiceStartMode = ReadServiceStartMode().value_or(2);
    // An existing unit in mode 3 selects index 1, manual; anything else selects index 0. This also
    // resets a choice not yet applied when the radios are switched.
    StartModeComboBox->setCurrentIndex(unit && FServiceStartMode == 3 ? 1 : 0);
    StartModeComboBox->setEnabled(enable);
    // Start and Stop need the service radio, an existing unit and service as the current mode.
    // Choosing the radio alone therefore leaves both disabled until the mode has been applied.
    if (!enable || !unit || FAppCurrentMode != amService) {
        ServiceStartButton->setEnabled(false);
        ServiceStopButton->setEnabled(false);
    } else {
        const bool running = GetIsOPCServerRunningAsService();
        // At most one button is enabled: Stop while the service runs, Start otherwise.
        ServiceStartButton->setEnabled(!running);
        ServiceStopButton->setEnabled(running);
    }
}

void TSettingsForm::SetLogsState() {
    const bool on = EnableLogsBox->isChecked();
    // The casts give the braced list a single element type; edits and check boxes mixed would not
    // deduce one. Disabled controls keep their values, and ApplySettings still stores them.
    for (QWidget* control :
         {static_cast<QWidget*>(LogsSizeEdit), static_cast<QWidget*>(DiskQuotaEdit),
          static_cast<QWidget*>(SaveDataBox), static_cast<QWidget*>(DisableWriteTagInfoCheckBox),
          static_cast<QWidget*>(SaveMQTTBox), static_cast<QWidget*>(SaveMQTTExtendedBox),
          static_cast<QWidget*>(SaveOPCDABox), static_cast<QWidget*>(SaveOPCUABox)})
        control->setEnabled(on);
}

// The order matters. InitControls resets the radios and the start mode list from the stored state,
// so it must come after SetAppMode has read the user's choice from them.
void TSettingsForm::ApplyClick() {
    ApplySettings();
    SetAppMode();
    InitControls();
}

// Copies the controls into the shared settings and saves them. A number that does not parse leaves
// its setting unchanged without a message, and the refill after Apply shows the kept value.
void TSettingsForm::ApplySettings() {
    TAppSettings& s = AppSettings();
    // A log file of no size would be closed at every line: such a size is refused as a text that is no
    // number is, and the setting keeps its value.
    if (const auto size = ParseInt(LogsSizeEdit->text()); size && *size >= MinLogSizeMB) s.MaxLogSize = *size;
    if (const auto quota = ParseInt(DiskQuotaEdit->text())) s.DiskQuota = *quota;
    // Taken before the assignment below, since it is compared afterwards to see whether logging
    // was switched.
    const bool logsWere = s.EnableLogs;
    s.EnableLogs = EnableLogsBox->isChecked();
    s.SavePoll = SaveDataBox->isChecked();
    s.SaveMQTT = SaveMQTTBox->isChecked();
    s.ExtendMQTT = SaveMQTTExtendedBox->isChecked();
    s.SaveOPCDA = SaveOPCDABox->isChecked();
    s.SaveOPCUA = SaveOPCUABox->isChecked();
    // Called once the size, quota and save flags are in place, so that it works from the new
    // values.
    ApplyLogSettings();
    // Logs are restarted only when the main switch changed; a new size alone, say 10 to 20, goes
    // through ApplyLogSettings without a restart.
    if (logsWere != s.EnableLogs) {
        StopLogs();
        StartLogs();
    }
    s.HideApp = HideAppCheckBox->isChecked();
    if (const auto period = ParseInt(UpdatePeriodEdit->text())) s.UpdatePeriod = *period;
    s.ZeroValues = ZeroValuesCheckBox->isChecked();
    // No selection is index -1, which the cast alone would turn into 255; max makes it 0 first.
    s.FailAction = static_cast<std::uint8_t>(std::max(0, FailActionComboBox->currentIndex()));
    // This dialog has no control for the setting, and every Apply turns it off.
    s.SendErrors = false;
    try {
        SetAutorun(AutoStartCheckBox->isChecked(), MainFormTexts::AutoRunName, ProgramPath());
    } catch (const std::exception& e) {
        // Already logged; the other settings are still saved.
        Messages().Error(SettingsFormTexts::AutoRunCaption, e.what());
    }
    s.EnableChannelSwitch = EnableChannelSwitchBox->isChecked();
    s.EnableSwitchDevicePoll = EnableSwitchDevicePollCheckBox->isChecked();
    s.DisableWriteInfo = DisableWriteTagInfoCheckBox->isChecked();
    const QString letter = WineRootMapComboBox->currentText().left(1);
    // With no letter selected the text is empty and the stored root stays.
    if (!letter.isEmpty()) s.SetWineRoot(letter.toStdString());
    s.WaitOPCUAWrite = WaitWriteOPCUABox->isChecked();
    // Comes last so that one save covers all the assignments above.
    SaveAppSettings();
}

// Requests a mode change only when the choice differs from the recorded state. With service mode
// and start mode 2 recorded, choosing manual gives 3 and makes the call, while leaving automatic
// makes none.
void TSettingsForm::SetAppMode() {
    try {
        if (ServiceModeRadioButton->isChecked()) {
            const int wanted = StartModeComboBox->currentIndex() == 1 ? 3 : 2;
            if (FAppCurrentMode != amService || wanted != FServiceStartMode) {
                // The fields are set before the call that may throw. After a failure the
                // InitControls call in ApplyClick reads both again, so they do not stay at the
                // wished values.
                FAppCurrentMode = amService;
                FServiceStartMode = wanted;
                orvik::SetAppMode(amService, wanted);
            }
        } else if (FAppCurrentMode != amGUI) {
            FAppCurrentMode = amGUI;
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
    CloseAppMutex();
    std::string error;
    try {
        // Failure can arrive as a returned text or as an exception; both end up in error, and an
        // empty text means success.
        error = TServiceControl::RunStop(start);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The lock is taken back before any message is shown, so it is not left free while the user
    // reads. If that fails, the reason goes to the log only.
    if (held) {
        std::string lockError;
        if (!CreateAppMutex(&lockError)) SaveAppLog(lockError);
    }
    if (!error.empty()) Messages().Error(SettingsFormTexts::ErrorCaption, error);
    // Queries the running state again, after success and failure alike, so the buttons match what
    // the service does now.
    ServiceRadioClick();
}

void EditAppSettings(QWidget* owner) {
    TSettingsForm form(owner);
    TRegisteredDialog(form).Exec();
}

}  // namespace orvik
