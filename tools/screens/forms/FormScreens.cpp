/*
 * Supplies the helpers the other form screens build on and registers the pictures of the common
 * forms. ScreenLine keeps one configuration with a serial line, and DeviceFormOnLine puts a new
 * form's device on it. The current configuration is global state that the factories here and
 * elsewhere switch, so a factory that depends on one sets it before creating its form. Objects the
 * forms refer to are static and outlive them.
 */
#include "tools/screens/forms/FormScreens.h"

#include <QGroupBox>
#include <QListWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <memory>
#include <mutex>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tools/screens/Screens.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/common/SelectDeviceUnit.h"

namespace orvik {

// The configuration takes over the device; the pointer returned stays valid only while the device
// remains in it.
TDevice* AddScreenDevice(TConfiguration& config, TDeviceType type, const char* name, const char* groupName) {
    auto device = CreateDevice(type);
    device->SetName(name);
    auto group = std::make_unique<TGroup>(true);
    group->SetName(groupName);
    device->GetGroups().Add(std::move(group));
    TDevice* added = device.get();
    config.GetDevices().Add(std::move(device));
    return added;
}

TChannel* ScreenLine() {
    static TConfiguration config;
    static TChannel* line = nullptr;
    // Comes before the early return, since another factory, such as ChannelPanelLook, may have
    // made its own configuration current since the last call.
    SetConfiguration(&config);
    if (line) return line;
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("Линия RS-485");
    line = serial.get();
    config.GetChannels().Add(std::move(serial));
    return line;
}

// The line is fetched before the form is created, so the form already starts under the
// configuration that owns it. A form without a tab widget named "PageControl1" ignores the page
// number.
std::unique_ptr<TDeviceForm> DeviceFormOnLine(TDeviceType type, const char* name, int page) {
    TChannel* line = ScreenLine();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
    form->GetDevice()->SetName(name);
    form->GetDevice()->SetChannel(0, line);
    if (auto* pages = form->findChild<QTabWidget*>("PageControl1")) pages->setCurrentIndex(page);
    return form;
}

namespace {
// A device form with the channel panel alone on its first page, as the device forms place it.
class TChannelsOnlyDeviceForm : public TDeviceForm {
public:
    explicit TChannelsOnlyDeviceForm(QWidget* owner) : TDeviceForm(owner) {
        auto* pages = new QTabWidget(MainPanel);
        pages->setObjectName("PageControl");
        auto* page = new QWidget;
        page->setObjectName("TabSheet1");
        pages->addTab(page, QString::fromUtf8("Устройство"));
        auto* column = new QVBoxLayout(page);
        ChannelsGroupBox = new QGroupBox(QString::fromUtf8(" Каналы связи "), page);
        ChannelsGroupBox->setObjectName("ChannelsGroupBox");
        // An empty layout, ready for the channel panel that goes into this box.
        new QVBoxLayout(ChannelsGroupBox);
        column->addWidget(ChannelsGroupBox);
        column->addStretch();
        // Relies on the base class having given MainPanel a layout already.
        MainPanel->layout()->addWidget(pages);
    }
    // The form has no settings of its own to show.
    void ShowSettings() override {}

protected:
    // Tells the base form where the channel panel belongs, so the box has to exist once
    // construction is over.
    QWidget* GetChannelsFormParent() override { return ChannelsGroupBox; }
    // Ignores the type: the form holds a Modbus device whatever it is asked for, initialised
    // before the form takes it over.
    void PrimaryInit(TDeviceType /*type*/) override {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        SetDevice(std::move(device));
    }

private:
    QGroupBox* ChannelsGroupBox;
};

// A Modbus device on a serial line with a TCP gateway in reserve, switching back automatically.
std::unique_ptr<QWidget> ChannelPanelLook() {
    static TConfiguration config;
    // The configuration outlives the call, so without this a second call would add both channels
    // again.
    config.Clear();
    SetConfiguration(&config);
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("Линия RS-485");
    serial->SetBaudRate(19200);
    TChannel* line = serial.get();
    config.GetChannels().Add(std::move(serial));
    auto tcp = std::make_unique<TEthernetChannel>();
    tcp->SetName("Шлюз TCP");
    tcp->SetHost("192.168.0.20");
    TChannel* gateway = tcp.get();
    config.GetChannels().Add(std::move(tcp));

    auto form = TDeviceForm::MakeForm<TChannelsOnlyDeviceForm>(nullptr, dtModbus, false);
    TDevice& device = *form->GetDevice();
    device.SetChannel(0, line);
    // Slot 0 holds the serial line and slot 1 the reserve. Both are filled before the switching
    // mode is set.
    device.SetChannel(1, gateway);
    device.SetChanelSwitch(csAutoBack);
    return form;
}

std::unique_ptr<QWidget> GroupFormLook() {
    static TGroup group(true);
    // Set on every call, so the picture does not depend on what an earlier form left in the static
    // group.
    group.SetName("Температуры");
    return std::make_unique<TGroupEditForm>(nullptr, group);
}

// A group of blanks, as a file may hold one: the name shows its mark before any OK.
std::unique_ptr<QWidget> GroupFormBlankLook() {
    static TGroup group(true);
    group.SetName("   ");
    return std::make_unique<TGroupEditForm>(nullptr, group);
}

// The catalogue's end: the computer's own sources, the service control chosen.
std::unique_ptr<QWidget> SelectDeviceEndLook() {
    auto form = std::make_unique<TSelectDeviceForm>(nullptr);
    form->show();
    // Every row is compared with dtService through its stored type, not its caption, so a renamed
    // entry is still found. Without a match the form's own selection stays.
    if (auto* list = form->findChild<QListWidget*>("DevicesListBox"))
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toInt() == dtService) list->setCurrentRow(row);
    return form;
}
}  // namespace

// Lets its body run once per process, as repeating a name in RegisterScreen would raise.
void RegisterFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("group-form", GroupFormLook);
        RegisterScreen("group-form-blank", GroupFormBlankLook);
        RegisterScreen("channel-panel", ChannelPanelLook);
        RegisterScreen("select-device", [] { return std::make_unique<TSelectDeviceForm>(nullptr); });
        RegisterScreen("select-device-end", SelectDeviceEndLook);
    });
}

}  // namespace orvik
