#pragma once
// The control dialog of a PR6100 frequency drive: the frequency, start and stop. It only sets the
// write values of the device's "Freq" and "Start/Stop" system tags; the device sends the commands
// in its system tag processing.
#include "ui/base/ModalForm.h"

class QLineEdit;
class QPushButton;

namespace orvik {

class TProstarPR6100;

namespace PR6100ControlTexts {
inline constexpr const char* Caption = "PR6100";
inline constexpr const char* Freq = "Частота, гц";
inline constexpr const char* Start = "Старт";
inline constexpr const char* Stop = "Стоп";
}  // namespace PR6100ControlTexts

class TPR6100ControlForm : public TModalForm {
public:
    explicit TPR6100ControlForm(QWidget* owner);

    // Set before the dialog is shown; not owned.
    void SetDevice(TProstarPR6100* device) { FDevice = device; }
    TProstarPR6100* GetDevice() const { return FDevice; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FreqEditChange();
    void StartButtonClick();
    void StopButtonClick();

    TProstarPR6100* FDevice = nullptr;
    QLineEdit* FreqEdit;
    QPushButton* StartButton;
    QPushButton* StopButton;
};

}  // namespace orvik
