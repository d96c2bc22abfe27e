/*
 * Builds the MQTT and SNMP device and tag forms on a small configuration of their own. Look makes
 * that configuration once and puts it in force again whenever a picture needs it. Device pictures
 * create a form and fill in the device it holds; tag pictures fill a local tag and open a form on
 * it, within the first group of a device from the configuration. Both paths register the form
 * classes before asking for a form.
 */
#include "tools/screens/forms/MQTTSNMPFormScreens.h"

#include <QTabWidget>

#include <functional>
#include <memory>
#include <mutex>

#include "app/RegisterAll.h"
#include "channels/SNMPChannel.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "servers/MQTTDevice.h"
#include "sources/SNMPUnit.h"
#include "tools/screens/Screens.h"
#include "tools/screens/forms/FormScreens.h"
#include "ui/forms/sources/MQTTFormsUnit.h"
#include "ui/forms/sources/SNMPFormsUnit.h"

namespace orvik {

namespace {
// A configuration of the pictures' own, made once: a broker and an SNMP agent's channel, and an MQTT
// and an SNMP device with a group each.
struct TLookConfig {
    // Owns the broker, channel and devices; the pointers below only refer to them and must not be
    // deleted.
    TConfiguration Config;
    TMQTTBroker* Broker = nullptr;
    TChannel* Agent = nullptr;
    TDevice* Sensors = nullptr;
    TDevice* Switch = nullptr;

    TLookConfig() {
        // Runs ahead of the AddDevice calls below, which ask for devices by type.
        RegisterAll();
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "Брокер цеха";
        // The raw pointer is taken before the move, which leaves the local unique_ptr empty.
        Broker = broker.get();
        Config.GetMQTTBrokers().AddBroker(std::move(broker));
        auto agent = std::make_unique<TSNMPChannel>();
        agent->SetName("Агент SNMP");
        Agent = agent.get();
        Config.GetChannels().Add(std::move(agent));
        Sensors = AddDevice(dtMQTT, "Датчики цеха", "Цех 1");
        Switch = AddDevice(dtSNMP, "Коммутатор", "Система");
    }
    TDevice* AddDevice(TDeviceType type, const char* name, const char* groupName) {
        return AddScreenDevice(Config, type, name, groupName);
    }
};

// The static is built on the first call, but SetConfiguration runs on each one: other pictures
// make their own configuration the running one, and this puts ours back.
TLookConfig& Look() {
    static TLookConfig look;
    SetConfiguration(&look.Config);
    return look;
}

// Fill receives the form's own device once the form exists, so it has to hold a function: calling
// an empty std::function throws. The page is a zero-based tab index, and the form must have a tab
// widget with the object name "PageControl1".
std::unique_ptr<QWidget> DeviceFormLook(TDeviceType type, const std::function<void(TDevice&)>& fill,
                                        int page) {
    Look();
    RegisterMQTTForms();
    RegisterSNMPForms();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, false);
    fill(*form->GetDevice());
    form->findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return form;
}

// The callers pass a tag from their own stack, which is gone by the time the picture is shown.
// That works because the form edits a copy. The device has to come from Look, so that it outlives
// the form.
std::unique_ptr<QWidget> MQTTSNMPFormScreensTagFormLook(TDevice& device, TTag& tag) {
    RegisterMQTTForms();
    RegisterSNMPForms();
    std::string error;
    return TTagForm::CreateTagFormOn(nullptr, device, device.GetGroups().GetItem(0), &tag, false, error);
}

std::unique_ptr<QWidget> MQTTDeviceLook() {
    return DeviceFormLook(
        dtMQTT,
        [](TDevice& device) {
            device.SetName("Датчики цеха");
            // Name and identifier are taken from the same broker, so the two fields agree. Calling
            // Look again here is cheap, as the configuration already exists.
            device.FMQTTBroker = Look().Broker->FName;
            device.FMQTTBrokerGuid = Look().Broker->GetUniqueNumber();
            device.FMQTTNaming = TMQTTNamingRule::mqttNameFull;
        },
        0);
}

// The link page of an SNMP device on the agent's channel.
std::unique_ptr<QWidget> SNMPDeviceLook() {
    return DeviceFormLook(
        dtSNMP,
        [](TDevice& device) {
            device.SetName("Коммутатор");
            // The channel comes from Look's configuration and so outlives the form's device, which
            // refers to it.
            device.SetChannel(0, Look().Agent);
        },
        1);
}

// A Float tag read from its topic, with a default value.
std::unique_ptr<QWidget> MQTTTagLook() {
    TMQTTDeviceTag tag;
    tag.SetName("Температура");
    tag.SetDescription("Температура воздуха, °C");
    tag.SetVarType(varDouble);
    tag.SetAccessType(TTagAccessType::atRead);
    tag.FEnableDefault = true;
    // The default is given as text although the tag's type is varDouble.
    tag.FDefaultValue = TVariant(std::string("20.5"));
    return MQTTSNMPFormScreensTagFormLook(*Look().Sensors, tag);
}

// The agent's uptime as a tick count.
std::unique_ptr<QWidget> SNMPTagLook() {
    TSNMPTag tag;
    tag.SetName("sysUpTime");
    tag.SetDescription("Время работы агента");
    // The final 0 is the instance number SNMP uses for a scalar object. TimeTicks count hundredths
    // of a second, so a value of 360000 is one hour.
    tag.FOID = "1.3.6.1.2.1.1.3.0";
    tag.SetSNMPDataType(SNMPType::TimeTicks);
    tag.FDecodeIndex = sdString;
    return MQTTSNMPFormScreensTagFormLook(*Look().Switch, tag);
}
}  // namespace

void RegisterMQTTSNMPFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-mqtt", MQTTDeviceLook);
        RegisterScreen("device-form-snmp", SNMPDeviceLook);
        RegisterScreen("tag-form-mqtt", MQTTTagLook);
        RegisterScreen("tag-form-snmp", SNMPTagLook);
    });
}

}  // namespace orvik
