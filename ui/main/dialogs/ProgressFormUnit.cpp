#include "ui/main/dialogs/ProgressFormUnit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

#include "core/AppStateUnit.h"
#include "core/ConfigFiles.h"
#include "core/SettingsUnit.h"
#include "foundation/Dispatcher.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

namespace {
std::unique_ptr<TProgressForm>& Window() {
    static std::unique_ptr<TProgressForm> window;
    return window;
}
// Written and read on the main thread only; a worker reaches it through a blocking send.
std::int32_t gStep = 0;
// Whether steps have a window to go to; a worker asks before it sends anything.
std::atomic<bool> gOpen{false};

void Step() {
    TProgressForm* window = Window().get();
    if (!window) return;
    ++gStep;
    window->Gauge().setValue(gStep);
    // The window repaints while the main thread waits on the worker.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
}  // namespace

TProgressForm::TProgressForm()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName("ProgressForm");
    setWindowTitle(QString::fromUtf8(ProgressFormTexts::Caption));
    auto* column = new QVBoxLayout(this);
    FStatusLabel = new QLabel(this);
    FStatusLabel->setObjectName("StatusLabel");
    FGauge = new QProgressBar(this);
    FGauge->setObjectName("Gauge");
    FGauge->setMinimum(0);
    FGauge->setMinimumWidth(360);
    column->addWidget(FStatusLabel);
    column->addWidget(FGauge);
    column->setSizeConstraint(QLayout::SetFixedSize);
}

void TProgressForm::reject() {
    if (FEnableClose) QDialog::reject();
}

void TProgressForm::closeEvent(QCloseEvent* event) {
    if (!FEnableClose) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ShowStatusWindow(const std::string& text, std::int32_t maximum) {
    if (GetIsService() || AppSettings().StartedByCOM.load()) return;
    if (!Window()) {
        Window() = std::make_unique<TProgressForm>();
        Window()->SetEnableClose(false);
        // Its close after a load at start, before the main window exists, must not end the program.
        Window()->setAttribute(Qt::WA_QuitOnClose, false);
        // Centred on the main window, though it has no owner.
        if (QWidget* main = QApplication::activeWindow()) {
            Window()->adjustSize();
            QRect frame = Window()->frameGeometry();
            frame.moveCenter(main->window()->frameGeometry().center());
            Window()->move(frame.topLeft());
        }
        Window()->show();
        SetProgressWindowOpen(true);
        gOpen = true;
    }
    UpdateStatusWindow(text, maximum);
}

void UpdateStatusWindow(const std::string& text, std::int32_t maximum) {
    TProgressForm* window = Window().get();
    if (!window) return;
    window->StatusLabel().setText(QString::fromStdString(text));
    gStep = 0;
    window->Gauge().setMaximum(maximum);
    window->Gauge().setValue(0);
}

void ProgressNextStep() {
    if (!gOpen) return;
    IDispatcher* dispatcher = MainDispatcher();
    if (!dispatcher || dispatcher->IsMainThread()) {
        Step();
        return;
    }
    dispatcher->Send(Step);
}

void CloseStatusWindow() {
    std::unique_ptr<TProgressForm> window = std::move(Window());
    if (!window) return;
    gOpen = false;
    window->SetEnableClose(true);
    window->close();
    SetProgressWindowOpen(false);
    gStep = 0;
}

bool IsStatusWindowOpen() {
    return Window() != nullptr;
}

TProgressForm* StatusWindow() {
    return Window().get();
}

void RegisterProgressForm() {
    TProgressHooks& hooks = ProgressHooks();
    hooks.ShowStatusWindow = ShowStatusWindow;
    hooks.UpdateStatusWindow = UpdateStatusWindow;
    hooks.ProgressNextStep = ProgressNextStep;
    hooks.CloseStatusWindow = CloseStatusWindow;
}

}  // namespace orvik
