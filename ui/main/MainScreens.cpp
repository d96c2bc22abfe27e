#include "ui/main/MainScreens.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>

#include <mutex>

#include "ui/base/Screens.h"
#include "ui/main/Main.h"

namespace orvik {

namespace {
// Reports no clients and ignores the other requests, so the form runs without an OPC server behind
// it.
class TNoOpc : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};

std::unique_ptr<TMainForm> MakeForm() {
    // Static because the form takes the hooks by reference and outlives this call.
    static TNoOpc opc;
    return std::make_unique<TMainForm>(opc);
}

// The window as a run shows it: editing off, the connection of the selected device below the list.
std::unique_ptr<QWidget> RunLook() {
    auto form = MakeForm();
    form->DisableEditControls(true);
    static_cast<IMainView&>(*form).ShowConnection(true, MainFormTexts::Connected);
    return form;
}

// The window with its "Конфигурация" menu open, drawn into one picture.
std::unique_ptr<QWidget> MenusLook() {
    auto form = MakeForm();
    form->show();
    QPixmap picture = form->grab();
    auto* menu = form->findChild<QMenu*>("ConfigMenuItem");
    menu->adjustSize();
    // The popup's place is the bottom left corner of its title in the menu bar, translated into
    // the form's coordinates.
    const QPoint at =
        form->menuBar()->mapTo(form.get(), form->menuBar()->actionGeometry(menu->menuAction()).bottomLeft());
    const QPixmap popup = menu->grab();
    // The picture grows downwards when the popup is taller than the room left: a 600 high window
    // with a popup of 640 at y 20 gives 660. The width stays the window's.
    QPixmap whole(picture.width(), std::max(picture.height(), at.y() + popup.height()));
    whole.fill(Qt::white);
    QPainter painter(&whole);
    painter.drawPixmap(0, 0, picture);
    painter.drawPixmap(at, popup);
    painter.end();
    // The label keeps the finished picture, so the form and its menu can be destroyed on return.
    auto label = std::make_unique<QLabel>();
    label->setPixmap(whole);
    label->resize(whole.size());
    return label;
}
}  // namespace

void RegisterMainScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("main-window-empty", [] { return std::unique_ptr<QWidget>(MakeForm()); });
        RegisterScreen("main-window-edit", [] {
            auto form = MakeForm();
            form->SetConfigChanged(true);
            return std::unique_ptr<QWidget>(std::move(form));
        });
        RegisterScreen("main-window-run", RunLook);
        RegisterScreen("main-window-menus", MenusLook);
    });
}

}  // namespace orvik
