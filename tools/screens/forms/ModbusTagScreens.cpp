/*
 * Builds two pictures of the Modbus tag form, a Float and a Bool shown in hexadecimal. Each look
 * passes a function that fills a fresh tag; the shared helper then opens the form on it, under a
 * PLC device kept in a static configuration, and sets the "HEX" box.
 */
#include "tools/screens/forms/ModbusTagScreens.h"

#include <QCheckBox>

#include <functional>
#include <memory>
#include <mutex>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "tools/screens/Screens.h"
#include "ui/forms/modbus/ModbusTagFormUnit.h"

namespace orvik {

namespace {
// A Modbus device "ПЛК 1" with a group "Котельная".
TDevice& Plc() {
    static TConfiguration config;
    static TDevice* device = nullptr;
    // Stands before the early return, so a call that reuses the device also makes this
    // configuration the running one.
    SetConfiguration(&config);
    if (device) return *device;
    auto made = CreateDevice(dtModbus);
    made->SetName("ПЛК 1");
    auto group = std::make_unique<TGroup>(true);
    group->SetName("Котельная");
    made->GetGroups().Add(std::move(group));
    // The configuration owns the device after the Add below; this pointer also marks it as already
    // made.
    device = made.get();
    config.GetDevices().Add(std::move(made));
    return *device;
}

// The form on a copy of the tag that fill makes, shown with "HEX" as given.
std::unique_ptr<QWidget> ModbusTagFormLook(const std::function<void(TModbusRegister&)>& fill, bool hex) {
    RegisterModbusTagForm();
    TDevice& device = Plc();
    // Local on purpose: the form works on a copy, so the tag may go when the function returns.
    TModbusRegister tag;
    fill(tag);
    std::string error;
    std::unique_ptr<TTagForm> form =
        TTagForm::CreateTagFormOn(nullptr, device, device.GetGroups().GetItem(0), &tag, false, error);
    // Set on the finished form, as the box belongs to the form and not to the tag. Qt signals a
    // toggle only when the state changes, so passing the state the box already has triggers
    // nothing.
    form->findChild<QCheckBox*>("HexAddCheckBox")->setChecked(hex);
    return form;
}

std::unique_ptr<QWidget> FloatLook() {
    return ModbusTagFormLook(
        [](TModbusRegister& tag) {
            tag.SetName("Давление подачи");
            tag.SetDescription("Давление в подающем трубопроводе, МПа");
            tag.SetVarType(varSingle);
            // Reading and writing share one address here, in contrast to the Bool below.
            tag.FAddr = tag.FWriteAddr = 100;
            tag.FDataFormat = mf_1032;
        },
        false);
}

// A Bool in a holding register, its write address apart, shown in hexadecimal.
std::unique_ptr<QWidget> BoolHexLook() {
    return ModbusTagFormLook(
        [](TModbusRegister& tag) {
            tag.SetName("Насос 1 включён");
            tag.SetVarType(varBoolean);
            tag.FSpaceType = msRHR;
            tag.FAddr = 100;
            tag.FBitAddr = 3;
            // Makes the two addresses independent: bit 3 of register 100 is read and bit 3 of
            // register 200 is written. In hexadecimal the registers are 64 and C8, so the picture
            // differs visibly from a decimal one.
            tag.FSplitAddres = true;
            tag.FWriteAddr = 200;
            tag.FWriteBitAddr = 3;
        },
        true);
}
}  // namespace

void RegisterModbusTagScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("tag-form-modbus-float", FloatLook);
        RegisterScreen("tag-form-modbus-bool-hex", BoolHexLook);
    });
}

}  // namespace orvik
