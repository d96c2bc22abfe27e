/*
 * Builds the main window and carries out, as the view, what the command logic in TMainFormBase
 * asks of it. The constructor creates the timer, the indicator and the path label before
 * FormCreateInitialization runs, since the view methods use them without null checks. An ordinary
 * close passes through closeEvent, which may refuse it, while ForceExit skips that question.
 * ForceExit and the destructor share FFinalized, so the base's finalization runs once. FHidden
 * follows the show and hide events and is what IsHidden reports.
 */
#include "ui/main/Main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSessionManager>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Messages.h"

namespace orvik {

namespace {
constexpr int IndicatorSize = 12;
constexpr const char* Lime = "#00ff00";
constexpr const char* Red = "#ff0000";

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
}  // namespace

TMainForm::TMainForm(IOpcHooks& opc) : QMainWindow(nullptr), TMainFormBase(*this, opc, Messages()) {
    setObjectName("MainForm");
    setWindowTitle(QString::fromUtf8(MainTexts::Caption));
    FTimer = new QTimer(this);
    FTimer->setObjectName("UpdateRegsTimer");
    connect(FTimer, &QTimer::timeout, this, [this] { OnUpdateRegsTimer(); });

    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    FConnectionShape = new QFrame(central);
    FConnectionShape->setObjectName("ConnectionShape");
    FConnectionShape->setFixedSize(IndicatorSize, IndicatorSize);
    FConnectionLabel = new QLabel(central);
    FConnectionLabel->setObjectName("ConnectionLabel");
    row->addWidget(FConnectionShape);
    row->addWidget(FConnectionLabel);
    row->addStretch();
    // The indicator speaks only for a selected device during a run.
    FConnectionShape->hide();
    FConnectionLabel->hide();
    setCentralWidget(central);

    FPathPanel = new QLabel(this);
    FPathPanel->setObjectName("PathPanel");
    statusBar()->addWidget(FPathPanel, 1);
    resize(800, 600);

    // The session's end arrives as a signal of QGuiApplication, so under a plain QCoreApplication,
    // or with no application object, the cast gives null and nothing is connected.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { QueryEndSession(); });
    FormCreateInitialization();
}

// Finalization runs in the destructor's body, while the child widgets and the tray icon still
// exist; members and bases are torn down only afterwards.
TMainForm::~TMainForm() {
    if (!FFinalized) {
        FFinalized = true;
        FormDestroyFinalization();
    }
}

// Both flags are set before close(): FForceExit lets closeEvent accept without asking, and
// FFinalized keeps the destructor from finalizing a second time.
void TMainForm::ForceExit() {
    FForceExit = true;
    if (!FFinalized) {
        FFinalized = true;
        FormDestroyFinalization();
    }
    close();
}

// A second call for the same control replaces its action. The current rules are applied at once,
// so a newly bound action does not wait for the next mode change.
void TMainForm::BindControl(TMainControl control, QAction* action) {
    FActions[control] = action;
    ApplyControls(Controls());
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // A true result from CheckConfigChanges keeps the window open.
    if (!FForceExit && CheckConfigChanges()) {
        event->ignore();
        return;
    }
    event->accept();
}

void TMainForm::showEvent(QShowEvent* event) {
    FHidden = false;
    QMainWindow::showEvent(event);
}

void TMainForm::hideEvent(QHideEvent* event) {
    // A minimised window still counts as shown: only a real hide stops the refresh of its rows.
    if (!isMinimized()) FHidden = true;
    QMainWindow::hideEvent(event);
}

void TMainForm::ApplyControls(const TMainControls& controls) {
    for (const auto& [control, action] : FActions) {
        // The map holds QPointers, which turn null when their action is destroyed, so a stale
        // entry is passed over.
        if (!action) continue;
        action->setEnabled(controls.Enabled(control));
        action->setVisible(controls.Visible(control));
    }
}

void TMainForm::SetRefreshTimer(bool on, int intervalMs) {
    FTimer->setInterval(intervalMs);
    if (on)
        FTimer->start();
    else
        FTimer->stop();
}

void TMainForm::CreateTrayIcon() {
    // Without a tray the window is never hidden (it minimises), so nothing is lost.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    FTrayIcon = std::make_unique<QSystemTrayIcon>(windowIcon());
    FTrayIcon->setToolTip(windowTitle());
    connect(FTrayIcon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other activations, such as a single click, are ignored. showNormal() also
                // restores a minimised window.
                if (reason != QSystemTrayIcon::DoubleClick) return;
                showNormal();
                activateWindow();
            });
    FTrayIcon->show();
}

void TMainForm::HideOrMinimise() {
    // Hiding needs the tray icon, because its double click is what brings the window back.
    if (FTrayIcon)
        hide();
    else
        showMinimized();
}

void TMainForm::CloseWindow() {
    close();
}

std::string TMainForm::Caption() const {
    return windowTitle().toStdString();
}

void TMainForm::ShowConfigPath(const std::string& path) {
    FPathPanel->setText(Q(path));
}

void TMainForm::ShowConnection(bool connected, const std::string& text) {
    // The %1 stands twice and one arg() fills both places: a connected device gives
    // "background:#00ff00;border:1px solid #00ff00;".
    FConnectionShape->setStyleSheet(
        QString("background:%1;border:1px solid %1;").arg(connected ? Lime : Red));
    FConnectionLabel->setText(Q(text));
    FConnectionShape->show();
    FConnectionLabel->show();
}

void TMainForm::RepaintRows(int, int) {
    // The list view comes with its own rows; nothing is shown yet.
}

void TMainForm::CloseAllWindows() {
    DialogsControl().CloseAllWindows();
}

std::optional<std::string> TMainForm::AskSaveFileName() {
    TFileChoice choice;
    choice.Caption = MainTexts::SaveCaption;
    choice.Filter = MainTexts::ConfigFilter;
    choice.DefaultExt = MainTexts::ConfigExt;
    return FileDialogs().SaveFile(choice);
}

}  // namespace orvik
