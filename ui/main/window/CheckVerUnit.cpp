/*
 * Looks for a newer program version in the background of a main window and, when one is found,
 * tells the user in a modal notice that can open the download page. The found page goes from the
 * check's callback through the main dispatcher to ShowCheckVer, which runs the dialog and writes
 * its checkbox back to the settings. The check is owned by its window, and a window started by COM
 * gets none.
 */
#include "ui/main/window/CheckVerUnit.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <utility>

#include "core/SettingsUnit.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "ui/base/DefaultHandler.h"
#include "ui/base/DialogsControl.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/UpdateCheck.h"

namespace orvik {

namespace {
QString CheckVerText(const char* text) {
    return QString::fromUtf8(text);
}

// The check of one main window, freed with it: its end stops a fetch still running and waits for it,
// and a result posted before that finds the window gone.
class TUpdateCheckHolder : public QObject {
public:
    explicit TUpdateCheckHolder(QWidget* window) : QObject(window), FCheck(VersionInfo().GetFileVersion()) {
        setObjectName("UpdateCheck");
    }

    // False when the settings asked for no check now.
    bool Start() {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // Becomes null when the window is destroyed, so the posted function can recognise a result
        // that came too late. A raw pointer would dangle there.
        QPointer<QWidget> window(qobject_cast<QWidget*>(parent()));
        return FCheck.Start(
            [window](const TNewVersion& found) {
                // Without a main dispatcher the result is dropped. The page is copied into the
                // posted function because that runs after this callback, when found may no longer
                // exist.
                if (IDispatcher* main = MainDispatcher())
                    main->Post([window, page = found.Page] {
                        if (window) ShowCheckVer(window, page);
                    });
            },
            now);
    }

private:
    TUpdateCheck FCheck;
};
}  // namespace

TCheckVer::TCheckVer(QWidget* owner, std::string page) : TModalForm(owner), FPage(std::move(page)) {
    setObjectName("CheckVer");
    setWindowTitle(CheckVerText(CheckVerTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* label = new QLabel(CheckVerText(CheckVerTexts::Available), this);
    label->setObjectName("Label1");
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    auto* bevel = new QFrame(this);
    bevel->setObjectName("Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    column->addWidget(bevel);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* download = new QPushButton(CheckVerText(CheckVerTexts::Download), this);
    download->setObjectName("Button1");
    download->setDefault(true);
    row->addWidget(download);
    row->addStretch();
    column->addLayout(row);
    FCheckProgram = new QCheckBox(CheckVerText(CheckVerTexts::CheckProgram), this);
    FCheckProgram->setObjectName("CheckProgram");
    column->addWidget(FCheckProgram);
    connect(download, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TCheckVer::Button1Click() {
    // The notice is done either way; a failed hand-over is told over the window beneath.
    accept();
    // FPage is still valid after accept(): the form is a local of ShowCheckVer and lives until
    // Exec has returned there.
    OpenOnDesktop(FPage, CheckVerTexts::Caption);
}

void ShowCheckVer(QWidget* owner, const std::string& page) {
    TCheckVer form(owner, page);
    // The box is read back however the dialog was closed, so it must start from the setting. Left
    // unset, it would switch the automatic check off for a user who merely closed the notice.
    form.CheckProgram().setChecked(AppSettings().CheckUpdate);
    TRegisteredDialog(form).Exec();
    AppSettings().CheckUpdate = form.CheckProgram().isChecked();
    SaveAppSettings();
}

void RegisterUpdateCheck() {
    AddMainFormBinder("UpdateCheck", [](TMainForm& form) {
        if (AppSettings().StartedByCOM) return;
        auto* check = new TUpdateCheckHolder(&form);
        // A holder whose check did not start has nothing to wait for, so it goes at once instead
        // of staying with the form.
        if (!check->Start()) delete check;
    });
}

}  // namespace orvik
