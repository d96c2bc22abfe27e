#include "tools/screens/main/MainScreens.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QTreeView>

#include <mutex>

#include "app/RegisterAll.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/OPCQuality.h"
#include "tools/screens/Screens.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
class TMainScreensNoOpc : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};

std::unique_ptr<TMainForm> MakeForm() {
    static TMainScreensNoOpc opc;
    return std::make_unique<TMainForm>(opc);
}

// The window as a run shows it: editing off, the connection of the selected device below the list.
std::unique_ptr<QWidget> RunLook() {
    auto form = MakeForm();
    form->DisableEditControls(true);
    static_cast<IMainView&>(*form).ShowConnection(true, MainFormTexts::Connected);
    return form;
}

// A small plant: two device groups, three devices with tag groups, a device selected.
std::unique_ptr<QWidget> TreeLook() {
    static TConfiguration config;
    RegisterAll();
    config.Clear();
    SetConfiguration(&config);
    auto group = [&](const char* name) {
        auto made = std::make_unique<TDeviceGroup>();
        made->SetName(name);
        TDeviceGroup* g = made.get();
        config.GetGroupsList().Add(std::move(made));
        return g;
    };
    TDeviceGroup* boilers = group("Котельная");
    TDeviceGroup* pumps = group("Насосная");
    TDevice* selected = nullptr;
    auto device = [&](const char* name, const char* description, TDeviceGroup* owner, int tags) {
        auto made = std::make_unique<TModbusDevice>();
        made->Init();
        made->SetName(name);
        made->SetDescription(description);
        made->SetOwner(owner);
        for (const char* tagGroup : {"Температуры", "Давления"}) {
            auto g = std::make_unique<TGroup>(true);
            g->SetName(tagGroup);
            TGroup* held = g.get();
            made->GetGroups().Add(std::move(g));
            for (int i = 0; i < tags; ++i) {
                auto tag = std::make_unique<TModbusRegister>();
                tag->SetName(std::string("T") + std::to_string(i));
                tag->SetGroup(held);
                made->AddTag(tag.release());
            }
        }
        TDevice* d = made.get();
        config.GetDevices().Add(std::move(made));
        return d;
    };
    selected = device("Котёл1", "Котёл водогрейный", boilers, 4);
    device("Котёл2", "", boilers, 2);
    device("Насос1", "Подкачка", pumps, 3);
    auto form = MakeForm();
    form->SetConfigChanged(false);
    form->SystemTreeView()->expandAll();
    form->ShowDeviceSettings(selected);
    return form;
}

// A Modbus device with ten tags, its list in edit mode or, with values and the connection, as a run
// shows it.
std::unique_ptr<QWidget> ListLook(bool run) {
    static TConfiguration config;
    RegisterAll();
    config.Clear();
    SetConfiguration(&config);
    auto device = std::make_unique<TModbusDevice>();
    device->Init();
    device->SetName("Счётчик1");
    device->SetDescription("Котельная");
    auto g = std::make_unique<TGroup>(true);
    g->SetName("Регистры");
    TGroup* group = g.get();
    device->GetGroups().Add(std::move(g));
    for (int i = 0; i < 10; ++i) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("Т" + std::to_string(i + 1));
        tag->SetVarType(varWord);
        tag->FAddr = static_cast<std::uint16_t>(i);
        tag->FWriteAddr = static_cast<std::uint16_t>(i);
        tag->SetDescription("Регистр хранения " + std::to_string(i));
        tag->SetGroup(group);
        if (run) tag->SetVQT(TVariant(static_cast<std::int32_t>(100 + i)), OPC_QUALITY_GOOD, TDateTime(0));
        device->AddTag(tag.release());
    }
    TDevice* shown = device.get();
    config.GetDevices().Add(std::move(device));
    config.GetDevices().UpdateTagsNames();
    auto form = MakeForm();
    form->SetConfigChanged(false);
    form->SystemTreeView()->expandAll();
    // The run's look without a run: the running flag only while the list picks its columns.
    if (run) {
        AppState().SetRunning(true);
        form->DisableEditControls(true);
    }
    form->ShowDeviceSettings(shown);
    if (run) {
        static_cast<IMainView&>(*form).ShowConnection(true, MainFormTexts::Connected);
        form->findChild<QWidget*>("ButtonsPanel")->show();
        AppState().SetRunning(false);
    }
    return form;
}

// The window's picture with the menu open at the point (the window's coordinates).
std::unique_ptr<QWidget> WithMenuOpen(QWidget& window, QMenu& menu, QPoint at) {
    window.show();
    QPixmap picture = window.grab();
    menu.adjustSize();
    const QPixmap popup = menu.grab();
    QPixmap whole(std::max(picture.width(), at.x() + popup.width()),
                  std::max(picture.height(), at.y() + popup.height()));
    whole.fill(Qt::white);
    QPainter painter(&whole);
    painter.drawPixmap(0, 0, picture);
    painter.drawPixmap(at, popup);
    painter.end();
    auto label = std::make_unique<QLabel>();
    label->setPixmap(whole);
    label->resize(whole.size());
    return label;
}

// The window with its "Конфигурация" menu open, drawn into one picture.
std::unique_ptr<QWidget> MenusLook() {
    auto form = MakeForm();
    form->show();
    auto* menu = form->findChild<QMenu*>("ConfigMenuItem");
    const QPoint at =
        form->menuBar()->mapTo(form.get(), form->menuBar()->actionGeometry(menu->menuAction()).bottomLeft());
    return WithMenuOpen(*form, *menu, at);
}

// The plant's selected device with its context menu open: the "Файл" menu's keys shown beside its
// CSV items.
std::unique_ptr<QWidget> DeviceMenuLook() {
    std::unique_ptr<QWidget> window = TreeLook();
    auto& form = static_cast<TMainForm&>(*window);
    form.show();
    QTreeView* tree = form.SystemTreeView();
    const QPoint at = tree->viewport()->mapTo(&form, tree->visualRect(tree->currentIndex()).center());
    return WithMenuOpen(form, *form.ContextMenu("DevicePopup"), at);
}
}  // namespace

TScreenAllowances MainWindowAllowances() {
    using namespace ScreenAllowanceTexts;
    // The window's size, the tree's width and the list's column widths are the design's; a long
    // name runs past them as it would for the user.
    return {{"", TScreenCheck::HalfEmpty, SizeGiven},
            {"SystemTreeView", TScreenCheck::CutText, WidthGiven},
            {"EditRegsView", TScreenCheck::CutText, ColumnWidthsGiven},
            {"QHeaderView in EditRegsView", TScreenCheck::CutText, ColumnWidthsGiven}};
}

void RegisterMainScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen(
            "main-window-empty", [] { return std::unique_ptr<QWidget>(MakeForm()); }, MainWindowAllowances());
        RegisterScreen(
            "main-window-edit",
            [] {
                auto form = MakeForm();
                form->SetConfigChanged(true);
                return std::unique_ptr<QWidget>(std::move(form));
            },
            MainWindowAllowances());
        RegisterScreen("main-window-run", RunLook, MainWindowAllowances());
        RegisterScreen("main-window-menus", MenusLook, MainWindowAllowances());
        RegisterScreen("main-window-tree", TreeLook, MainWindowAllowances());
        RegisterScreen("main-window-device-menu", DeviceMenuLook, MainWindowAllowances());
        RegisterScreen(
            "list-edit", [] { return ListLook(false); }, MainWindowAllowances());
        RegisterScreen(
            "list-run", [] { return ListLook(true); }, MainWindowAllowances());
    });
}

}  // namespace orvik
