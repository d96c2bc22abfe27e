/*
 * Runs the modal dialog that edits the serial port settings for one of a device's two channel
 * slots. ShowDeviceCommPortForm loads either the channel's settings or the device's own into the
 * form, and after OK writes them to whichever side the check box then names. Inside the form
 * FSettings is the copy handed in and out, while FLine is the object the table's rows are bound
 * to. The first show copies FSettings to FLine and fills the controls; OK applies the controls to
 * FLine and copies it back. The settings therefore have to be assigned before the dialog is
 * executed.
 */
#include "ui/forms/common/DeviceCommPortFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <array>

#include "core/DevicesUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik {

namespace {
using TDeviceCommPortRow = TFieldRowOf<TSerialSettings>;

constexpr std::array<std::uint32_t, 15> Speeds{110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                               19200, 38400, 56000, 57600, 115200, 128000, 256000};
// Counted from zero in Speeds: 110 is 0, 300 is 1, and so on to 9600 at 6. A rate added before
// 9600 shifts it, and this index has to move along.
constexpr int DefaultSpeedIndex = 6;  // 9600

// Rows made here wait for OK, so typing does not touch the bound line until the panel is applied.
TDeviceCommPortRow DeviceCommPortRow(const char* name, TFieldKind kind, const char* caption,
                                     const char* key) {
    TDeviceCommPortRow row;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = TApplyMode::amOnOk;
    return row;
}

// The line's settings as a serial line object holds them, and back: every field, so what the dialog
// does not show goes through unchanged.
void DeviceCommPortLineFrom(TSerialSettings& line, const TComPortSettings& port) {
    // The two copies have to stay in step. A field left out here but still copied by
    // DeviceCommPortLineTo would come back after OK with whatever FLine held before.
    line.FPortName = port.FPortName;
    line.FBaudRate = port.FBaudRate;
    line.FByteSize = port.FByteSize;
    line.FParity = port.FParity;
    line.FStopBits = port.FStopBits;
    line.FTimeout = port.FTimeout;
    line.FInterval = port.FInterval;
    line.FRTSMode = port.FRTSMode;
    line.FDTRMode = port.FDTRMode;
    line.FCTSEnable = port.FCTSEnable;
    line.FDSREnable = port.FDSREnable;
}

void DeviceCommPortLineTo(TComPortSettings& port, const TSerialSettings& line) {
    port.FPortName = line.FPortName;
    port.FBaudRate = line.FBaudRate;
    port.FByteSize = line.FByteSize;
    port.FParity = line.FParity;
    port.FStopBits = line.FStopBits;
    port.FTimeout = line.FTimeout;
    port.FInterval = line.FInterval;
    port.FRTSMode = line.FRTSMode;
    port.FDTRMode = line.FDTRMode;
    port.FCTSEnable = line.FCTSEnable;
    port.FDSREnable = line.FDSREnable;
}
}  // namespace

const TFormTableOf<TSerialSettings>& DeviceCommPortTable() {
    // Built on the first call and kept for the rest of the program, so the reference handed out
    // stays valid for each form that uses it.
    static const TFormTableOf<TSerialSettings> table = [] {
        using namespace DeviceCommPortTexts;
        TFormTableOf<TSerialSettings> t;
        t.Caption = Caption;
        // A rate the list lacks shows "9600" (see ShowSettings); parity and stop bits show their first item.
        TDeviceCommPortRow speed = DeviceCommPortRow("SpeedBox", TFieldKind::fkCombo, Speed, "baud");
        // The value of a speed item is the rate itself, so "9600" stands for 9600; parity and stop
        // bits below use codes from 0 to 2 instead.
        for (std::uint32_t rate : Speeds)
            speed.Choices.push_back({std::to_string(rate), std::int64_t{rate}, {}});
        TDeviceCommPortRow parity = DeviceCommPortRow("ParityBox", TFieldKind::fkCombo, Parity, "parity");
        parity.Choices = {
            {"нет", std::int64_t{0}, {}}, {"нечетный", std::int64_t{1}, {}}, {"четный", std::int64_t{2}, {}}};
        parity.Unknown = TUnknownValue::uvFirstItem;
        TDeviceCommPortRow stopBits = DeviceCommPortRow("StopBitsBox", TFieldKind::fkCombo, StopBits, "bits");
        // The values are codes and not bit counts: "1,5" is stored as 1 and "2" as 2.
        stopBits.Choices = {
            {"1", std::int64_t{0}, {}}, {"1,5", std::int64_t{1}, {}}, {"2", std::int64_t{2}, {}}};
        stopBits.Unknown = TUnknownValue::uvFirstItem;
        t.Fields = {speed, parity, stopBits,
                    DeviceCommPortRow("TimeoutEdit", TFieldKind::fkInteger, Timeout, "timeout"),
                    DeviceCommPortRow("IntervalEdit", TFieldKind::fkInteger, Interval, "interval")};
        return t;
    }();
    return table;
}

TDeviceCommPortForm::TDeviceCommPortForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("DeviceCommPortForm");
    SetFixedBorder(true);
    setWindowTitle(forms::Q(DeviceCommPortTexts::Caption));
    auto* column = new QVBoxLayout(this);
    UseChannelCheckBox = new QCheckBox(forms::Q(DeviceCommPortTexts::UseChannel), this);
    UseChannelCheckBox->setObjectName("UseChannelCheckBox");
    connect(UseChannelCheckBox, &QCheckBox::toggled, this, [this] { UseChannelCheckBoxClick(); });
    column->addWidget(UseChannelCheckBox);
    const TFormTableOf<TSerialSettings>& table = DeviceCommPortTable();
    // The source asks for the line through a function, so the panel works on this form's FLine,
    // which ShowSettings overwrites in place.
    FPanel = new TTablePanel(
        this, table,
        std::make_unique<TFieldSourceOf<TSerialSettings>>(table.Fields, [this] { return &FLine; }));
    column->addWidget(FPanel);
    column->addLayout(forms::MakeOkCancelRow(*this, "OkButton", DeviceCommPortTexts::Ok, "CancelButton",
                                             DeviceCommPortTexts::Cancel));
    // A new check box is unchecked and emits no toggled signal for that, so the panel's first
    // state is set by hand. It has to come after FPanel is created, since the handler uses it.
    UseChannelCheckBoxClick();
}

void TDeviceCommPortForm::UseChannelCheckBoxClick() {
    // The channel's own settings are shown, not edited here.
    FPanel->SetReadOnly(UseChannelCheckBox->isChecked());
}

// Fills the controls once, before the base class handles the event. Spontaneous events come from
// the window system, such as restoring a minimised window; filling again on those or on a later
// show would throw away what the user typed.
void TDeviceCommPortForm::showEvent(QShowEvent* event) {
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        ShowSettings();
    }
    TModalForm::showEvent(event);
}

// The copy into FLine comes first, because the panel reads its values from there.
void TDeviceCommPortForm::ShowSettings() {
    DeviceCommPortLineFrom(FLine, FSettings);
    FPanel->Fill();
    FPanel->RefreshStates();
    auto* speed = FPanel->findChild<QComboBox*>("SpeedBox");
    const forms::TQuietFill quiet{speed};
    // A combo box with no matching item has index -1. A stored 4000, for example, is not in
    // Speeds, so the item at 6, "9600", is selected.
    if (speed->currentIndex() < 0) speed->setCurrentIndex(DefaultSpeedIndex);
}

// FSettings is written only after the whole panel has been applied, so a refusal leaves it as it
// was.
bool TDeviceCommPortForm::TakeSettings() {
    if (!FPanel->Apply()) return false;
    DeviceCommPortLineTo(FSettings, FLine);
    return true;
}

void TDeviceCommPortForm::accept() {
    // A refused number keeps the dialog open, marked, with nothing taken.
    if (!TakeSettings()) return;
    TModalForm::accept();
}
TComPortSettings ChannelComSettings(TChannel* channel) {
    TComPortSettings settings;
    auto* serial = dynamic_cast<TSerialChannel*>(channel);
    // The cast gives null both for a null pointer and for a channel of another class, so one test
    // covers both.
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

// The port name is not written, although ChannelComSettings reads it: the channel stays on its
// port and takes only the line parameters.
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
    // Keeps the lowest bit, so the slot is 0 or 1 whatever comes in; 2 becomes 0 and 3 becomes 1.
    slot &= 1;
    TDeviceCommPortForm form(owner);
    const bool useChannel = device.GetChannelUse(slot);
    form.findChild<QCheckBox*>("UseChannelCheckBox")->setChecked(useChannel);
    // setChecked signals only a change of state, so the handler is also called directly.
    form.UseChannelCheckBoxClick();
    if (useChannel)
        form.Settings().Assign(ChannelComSettings(device.GetChannel(slot)));
    else
        form.Settings().Assign(device.GetOwnConnSettings(slot));
    // Anything but OK leaves here, before the device or its channel has been written.
    if (TRegisteredDialog(form).Exec() != QDialog::Accepted) return;
    // The user may have changed the box while the dialog ran, so it is read again and the earlier
    // useChannel is not used for the way back.
    const bool nowChannel = form.findChild<QCheckBox*>("UseChannelCheckBox")->isChecked();
    device.SetChannelUse(slot, nowChannel);
    if (nowChannel)
        SetChannelComSettings(device.GetChannel(slot), form.Settings());
    else
        device.GetOwnConnSettings(slot).Assign(form.Settings());
}

}  // namespace orvik
