#include "tools/screens/forms/MQTTScreens.h"

#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <mutex>

#include "core/Config.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tools/screens/Screens.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/DeviceMQTTBindFormUnit.h"
#include "ui/forms/common/MQTTTagSettingsUnit.h"

namespace orvik {

namespace {
// Two brokers and a Modbus device "Котельная" with a group "Насосы", the first broker its default.
TModbusDevice& Plant() {
    static TConfiguration config;
    static TModbusDevice* device = nullptr;
    SetConfiguration(&config);
    if (device) return *device;
    for (const char* name : {"Брокер цеха", "Облако"}) {
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = name;
        broker->FTopicPrefix = "plant";
        config.GetMQTTBrokers().AddBroker(std::move(broker));
    }
    auto made = std::make_unique<TModbusDevice>();
    made->Init();
    made->SetName("Котельная");
    auto group = std::make_unique<TGroup>(true);
    group->SetName("Насосы");
    made->GetGroups().Add(std::move(group));
    made->FMQTTBrokerGuid = config.GetMQTTBrokers().GetItem(0)->GetUniqueNumber();
    made->FMQTTBroker = config.GetMQTTBrokers().GetItem(0)->FName;
    made->FMQTTNaming = TMQTTNamingRule::mqttNameFull;
    // One system tag published, as a user would have bound it.
    made->GetSystemTags().GetItem(0)->ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTBroker = made->FMQTTBroker;
        m.FMQTTBrokerGuid = made->FMQTTBrokerGuid;
        m.FMQTTTopic = "KOTELNAYA/ENABLE";
    });
    device = made.get();
    config.GetDevices().Add(std::move(made));
    return *device;
}

// A page control with the panel alone on an "MQTT" page, as the forms place it.
std::unique_ptr<QWidget> OnMQTTPage(QWidget*& page) {
    auto pages = std::make_unique<QTabWidget>();
    pages->setObjectName("PageControl");
    page = new QWidget;
    page->setObjectName("MQTTTabSheet");
    pages->addTab(page, "MQTT");
    pages->resize(600, 520);
    // Tab goes as in the forms that hold the page, once the shown page is laid out.
    QTimer::singleShot(0, pages.get(), [shown = pages.get()] { OrderTabByPosition(*shown); });
    return pages;
}

// A Float tag published as text with two decimals and subscribed for writes.
std::unique_ptr<QWidget> TagPanelLook() {
    TModbusDevice& device = Plant();
    static std::unique_ptr<TModbusRegister> tag;
    tag = std::make_unique<TModbusRegister>();
    tag->SetName("Давление 2");
    tag->SetVarType(varSingle);
    tag->SetOwner(&device);
    tag->SetGroup(device.GetGroups().GetItem(0));
    tag->FMQTTDataType = varOleStr;
    tag->FMQTTStringType = TStringType::stASCII;
    tag->ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTBrokerGuid = device.FMQTTBrokerGuid;
        m.FMQTTBroker = device.FMQTTBroker;
        m.FMQTTNaming = static_cast<std::uint8_t>(TMQTTNamingRule::mqttNameFull);
        m.FMQTTPublish = true;
        m.FMQTTRetain = true;
        m.FMQTTPublishSuffix = "state";
        m.FMQTTSubscribe = true;
        m.FMQTTSubscribeSuffix = "set";
        m.FMQTTPoints = 2;
    });
    QWidget* page = nullptr;
    std::unique_ptr<QWidget> pages = OnMQTTPage(page);
    new TMQTTTagSettingsForm(pages.get(), *page, &device, *tag, false, false);
    return pages;
}

std::unique_ptr<QWidget> DevicePanelLook() {
    TModbusDevice& device = Plant();
    QWidget* page = nullptr;
    std::unique_ptr<QWidget> pages = OnMQTTPage(page);
    new TDeviceMQTTBindForm(pages.get(), *page, device, false);
    return pages;
}
}  // namespace

void RegisterMQTTScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("tag-mqtt-panel", TagPanelLook);
        RegisterScreen("device-mqtt-panel", DevicePanelLook);
    });
}

}  // namespace orvik
