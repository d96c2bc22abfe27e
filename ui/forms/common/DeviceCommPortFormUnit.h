#pragma once
// The serial-port dialog of one channel slot of a device: whether the device uses its serial
// channel's own port settings or settings of its own, and those settings.
#include "channels/ComPort.h"
#include "core/ChannelTaskUnit.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FieldTable.h"

class QCheckBox;

namespace orvik {

class TChannel;
class TDevice;
class TTablePanel;

namespace DeviceCommPortTexts {
inline constexpr const char* Caption = "COM порт";
inline constexpr const char* Speed = "Скорость передачи";
inline constexpr const char* Parity = "Бит паритета";
inline constexpr const char* StopBits = "Стоп биты";
inline constexpr const char* Timeout = "Таймаут, мс";
inline constexpr const char* Interval = "Межбайтовый интервал, мс";
inline constexpr const char* UseChannel = "Использовать настройки канала";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* DefaultSpeed = "9600";
}  // namespace DeviceCommPortTexts

// The dialog's rows over a serial line's settings (its table's "baud", "parity", "bits", "timeout",
// "interval"), written on OK.
const TFormTableOf<TSerialSettings>& DeviceCommPortTable();

class TDeviceCommPortForm : public TModalForm {
public:
    explicit TDeviceCommPortForm(QWidget* owner = nullptr);

    TComPortSettings& Settings() { return FSettings; }
    // The check box's handler: the port controls are for the device's own settings only.
    void UseChannelCheckBoxClick();
    // The settings into the controls (on show) and back (on OK): a number that does not parse keeps
    // the value it had; false, with the control marked and nothing taken, when one is refused.
    void ShowSettings();
    bool TakeSettings();

    TTablePanel& GetPanel() const { return *FPanel; }

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    TComPortSettings FSettings;
    // The line the controls are bound to while the dialog shows.
    TSerialSettings FLine;
    bool FShown = false;
    TTablePanel* FPanel = nullptr;
    QCheckBox* UseChannelCheckBox;
};

// The serial settings a serial channel is configured with (a null or other channel gives the
// defaults), and the same written back to it.
TComPortSettings ChannelComSettings(TChannel* channel);
void SetChannelComSettings(TChannel* channel, const TComPortSettings& settings);

// Runs the dialog for the device's slot (0 main, 1 reserve); OK writes the device's choice and the
// settings it now uses for the slot.
void ShowDeviceCommPortForm(QWidget* owner, TDevice& device, int slot);

}  // namespace orvik
