#pragma once
// The progress window of a long operation (configuration load, save, export, import): its text and
// a bar a worker thread advances step by step while the main thread keeps serving events. One
// window at a time; the operations below fill core's progress hooks.
#include <QDialog>

#include <cstdint>
#include <string>

class QLabel;
class QProgressBar;

namespace orvik {

namespace ProgressFormTexts {
inline constexpr const char* Caption = "Статус операции";
}  // namespace ProgressFormTexts

class TProgressForm : public QDialog {
public:
    TProgressForm();

    bool GetEnableClose() const { return FEnableClose; }
    void SetEnableClose(bool enable) { FEnableClose = enable; }
    QProgressBar& Gauge() { return *FGauge; }
    QLabel& StatusLabel() { return *FStatusLabel; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QProgressBar* FGauge;
    QLabel* FStatusLabel;
    bool FEnableClose = true;
};

// Nothing in the service shape or when started by COM ("-embedding").
void ShowStatusWindow(const std::string& text, std::int32_t maximum);
// With a window open: its text, the maximum, and the count back at 0.
void UpdateStatusWindow(const std::string& text, std::int32_t maximum);
// One more step, from any thread: a worker waits until the main thread has moved the bar.
void ProgressNextStep();
void CloseStatusWindow();
bool IsStatusWindowOpen();
// The window while it is open (tests, screenshots); nullptr otherwise.
TProgressForm* StatusWindow();

// Hands the four operations to core's progress hooks.
void RegisterProgressForm();

}  // namespace orvik
