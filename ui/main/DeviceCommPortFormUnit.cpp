/*
 * Edits the serial line settings of one of a device's two connection slots in a modal dialog.
 * ShowDeviceCommPortForm drives it: it loads the settings from the bound channel or from the
 * device itself, runs the dialog, and writes the result to whichever of the two the check box
 * names on closing. Inside the dialog FSettings is the shared state: the first show copies it into
 * the widgets and accept copies the widgets back. A caller therefore fills Settings() before
 * showing the form and reads it after acceptance. Two helpers translate between that structure and
 * a serial channel.
 */
#include "ui/main/DeviceCommPortFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <array>
#include <charconv>
#include <optional>

#include "channels/ComPort.h"
#include "core/DevicesUnit.h"
#include "ui/base/DialogsControl.h"

namespace orvik {

namespace {
// The position in this array is also the index in SpeedBox. ShowSettings and TakeSettings both
// depend on that, so the box must be filled in this order and with nothing else.
constexpr std::array<std::uint32_t, 15> Speeds{110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                               19200, 38400, 56000, 57600, 115200, 128000, 256000};
// Counted from zero, so a new speed placed below 9600 requires raising this index too.
constexpr int DefaultSpeedIndex = 6;  // 9600

QString DeviceCommPortFormQ(const char* text) {
    return QString::fromUtf8(text);
}

// Accepts plain decimal digits filling the whole text and fitting 32 bits. "50" gives 50; an empty
// text, "50 ", "-5" and "4294967296" give nullopt, because from_chars skips no spaces, takes no
// sign for an unsigned type and reports overflow.
std::optional<std::uint32_t> ParseCount(const QString& text) {
    const std::string s = text.toStdString();
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}
}  // namespace

TDeviceCommPortForm::TDeviceCommPortForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("DeviceCommPortForm");
    setWindowTitle(DeviceCommPortFormQ(DeviceCommPortTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    SpeedBox = new QComboBox(this);
    SpeedBox->setObjectName("SpeedBox");
    for (std::uint32_t speed : Speeds) SpeedBox->addItem(QString::number(speed));
    ParityBox = new QComboBox(this);
    ParityBox->setObjectName("ParityBox");
    // The index is what gets stored as the parity: 0 none, 1 odd, 2 even. Reordering the entries
    // would change the meaning of saved settings.
    ParityBox->addItems(
        {DeviceCommPortFormQ("нет"), DeviceCommPortFormQ("нечетный"), DeviceCommPortFormQ("четный")});
    StopBitsBox = new QComboBox(this);
    StopBitsBox->setObjectName("StopBitsBox");
    // The stored value is the index, not the number of bits: 0 means 1, 1 means 1.5 and 2 means 2
    // stop bits.
    StopBitsBox->addItems({DeviceCommPortFormQ("1"), DeviceCommPortFormQ("1,5"), DeviceCommPortFormQ("2")});
    TimeoutEdit = new QLineEdit(this);
    TimeoutEdit->setObjectName("TimeoutEdit");
    IntervalEdit = new QLineEdit(this);
    IntervalEdit->setObjectName("IntervalEdit");
    fields->addRow(DeviceCommPortFormQ(DeviceCommPortTexts::Speed), SpeedBox);
    fields->addRow(DeviceCommPortFormQ(DeviceCommPortTexts::Parity), ParityBox);
    fields->addRow(DeviceCommPortFormQ(DeviceCommPortTexts::StopBits), StopBitsBox);
    fields->addRow(DeviceCommPortFormQ(DeviceCommPortTexts::Timeout), TimeoutEdit);
    fields->addRow(DeviceCommPortFormQ(DeviceCommPortTexts::Interval), IntervalEdit);
    UseChannelCheckBox = new QCheckBox(DeviceCommPortFormQ(DeviceCommPortTexts::UseChannel), this);
    UseChannelCheckBox->setObjectName("UseChannelCheckBox");
    connect(UseChannelCheckBox, &QCheckBox::toggled, this, [this] { UseChannelCheckBoxClick(); });
    column->addWidget(UseChannelCheckBox);
    column->addLayout(fields);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(DeviceCommPortFormQ(DeviceCommPortTexts::Ok), this);
    ok->setObjectName("OkButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(DeviceCommPortFormQ(DeviceCommPortTexts::Cancel), this);
    cancel->setObjectName("CancelButton");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
    // The box starts unticked and has emitted no toggled signal, so the first enabled state is set
    // directly.
    UseChannelCheckBoxClick();
}

// Ticking the box only disables the fields. Their contents stay, and TakeSettings reads them in
// either state.
void TDeviceCommPortForm::UseChannelCheckBoxClick() {
    const bool own = !UseChannelCheckBox->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(SpeedBox), static_cast<QWidget*>(ParityBox),
                             static_cast<QWidget*>(StopBitsBox), static_cast<QWidget*>(TimeoutEdit),
                             static_cast<QWidget*>(IntervalEdit)})
        control->setEnabled(own);
}

// Loading waits for the first show so that the caller can fill Settings() after construction.
// Spontaneous events come from the window system, for example on restoring a minimised window;
// they and later shows are skipped, or they would overwrite what the user has typed.
void TDeviceCommPortForm::showEvent(QShowEvent* event) {
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        ShowSettings();
    }
    TModalForm::showEvent(event);
}

void TDeviceCommPortForm::ShowSettings() {
    // A speed from the list selects its own entry, so 19200 gives index 8. One that is not listed
    // shows as 9600, and accepting the dialog then stores 9600.
    const auto speed = std::find(Speeds.begin(), Speeds.end(), FSettings.FBaudRate);
    SpeedBox->setCurrentIndex(speed == Speeds.end() ? DefaultSpeedIndex
                                                    : static_cast<int>(speed - Speeds.begin()));
    // A stored value beyond the last entry falls back to the first entry instead of leaving the
    // box empty.
    ParityBox->setCurrentIndex(FSettings.FParity < ParityBox->count() ? FSettings.FParity : 0);
    StopBitsBox->setCurrentIndex(FSettings.FStopBits < StopBitsBox->count() ? FSettings.FStopBits : 0);
    TimeoutEdit->setText(QString::number(FSettings.FTimeout));
    IntervalEdit->setText(QString::number(FSettings.FInterval));
}

void TDeviceCommPortForm::TakeSettings() {
    const int speed = SpeedBox->currentIndex();
    FSettings.FBaudRate =
        speed >= 0 && speed < static_cast<int>(Speeds.size()) ? Speeds[speed] : Speeds[DefaultSpeedIndex];
    // A box with no selection reports -1, which max turns into 0 before the narrowing cast.
    FSettings.FParity = static_cast<std::uint8_t>(std::max(0, ParityBox->currentIndex()));
    FSettings.FStopBits = static_cast<std::uint8_t>(std::max(0, StopBitsBox->currentIndex()));
    // Text that does not parse leaves the earlier value in place, and the user gets no message
    // about it.
    if (const auto timeout = ParseCount(TimeoutEdit->text())) FSettings.FTimeout = *timeout;
    if (const auto interval = ParseCount(IntervalEdit->text())) FSettings.FInterval = *interval;
}

// The widgets are read before the base class closes the dialog, so the code waiting in Exec finds
// the new values. Cancelling skips this and leaves FSettings as loaded.
void TDeviceCommPortForm::accept() {
    TakeSettings();
    TModalForm::accept();
}

// A null channel or one that is not serial gives default settings, since dynamic_cast returns null
// for both.
TComPortSettings ChannelComSettings(TChannel* channel) {
    TComPortSettings settings;
    auto* serial = dynamic_cast<TSerialChannel*>(channel);
    if (!serial) return settings;
    settings.FPortName = serial->GetPortName();
    settings.FBaudRate = serial->GetBaudRate();
    settings.FByteSize = serial->GetByteSize();
    settings.FParity = serial->GetParity();
    settings.FStopBits = serial->GetStopBits();
    settings.FTimeout = serial->GetTimeout();
    settings.FInterval = serial->GetInterval();
    settings.FRTSMode = serial->GetRTSMode();
    settings.FDTRMode = serial->GetDTRMode();
    settings.FCTSEnable = serial->GetCTSEnable();
    settings.FDSREnable = serial->GetDSREnable();
    return settings;
}

// Does nothing for a null or non-serial channel. The port name is not written, so the channel
// stays on its own port.
void SetChannelComSettings(TChannel* channel, const TComPortSettings& settings) {
    auto* serial = dynamic_cast<TSerialChannel*>(channel);
    if (!serial) return;
    serial->SetBaudRate(settings.FBaudRate);
    serial->SetByteSize(settings.FByteSize);
    serial->SetParity(settings.FParity);
    serial->SetStopBits(settings.FStopBits);
    serial->SetTimeout(settings.FTimeout);
    serial->SetInterval(settings.FInterval);
    serial->SetRTSMode(settings.FRTSMode);
    serial->SetDTRMode(settings.FDTRMode);
    serial->SetCTSEnable(settings.FCTSEnable);
    serial->SetDSREnable(settings.FDSREnable);
}

void ShowDeviceCommPortForm(QWidget* owner, TDevice& device, int slot) {
    // Only the lowest bit counts, which confines the slot to 0 or 1: 2 becomes 0 and 3 becomes 1.
    slot &= 1;
    TDeviceCommPortForm form(owner);
    const bool useChannel = device.GetChannelUse(slot);
    // The box is looked up by object name and used without a null check, so this text must match
    // the name given in the constructor.
    form.findChild<QCheckBox*>("UseChannelCheckBox")->setChecked(useChannel);
    form.UseChannelCheckBoxClick();
    if (useChannel)
        form.Settings().Assign(ChannelComSettings(device.GetChannel(slot)));
    else
        form.Settings().Assign(device.GetOwnConnSettings(slot));
    // Any other result leaves the device and the channel untouched, the channel use flag included.
    if (TRegisteredDialog(form).Exec() != QDialog::Accepted) return;
    // The box is read again because the user may have changed it. If the dialog opened on the
    // device's own settings and the box is now ticked, the values in the form go to the channel.
    const bool nowChannel = form.findChild<QCheckBox*>("UseChannelCheckBox")->isChecked();
    device.SetChannelUse(slot, nowChannel);
    if (nowChannel)
        SetChannelComSettings(device.GetChannel(slot), form.Settings());
    else
        device.GetOwnConnSettings(slot).Assign(form.Settings());
}

}  // namespace orvik
