// Every registered tag form kind edits its tag's settings through the binder: each control bound to
// a stored setting, given a value other than its own and applied by OK, leaves that value in the tag
// as its settings table reads it by name; a text the row refuses leaves the tag as it was and marks
// the control. A form that wrote a member past its table, or a control left out of the table, shows
// here as a difference.
#include <gtest/gtest.h>

#include <QPushButton>

#include <memory>
#include <string>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/flow/AbakFormsUnit.h"
#include "ui/forms/flow/OmniFormsUnit.h"
#include "ui/forms/flow/SpBusFormsUnit.h"
#include "ui/forms/io/DCONFormsUnit.h"
#include "ui/forms/io/InstrumentFormsUnit.h"
#include "ui/forms/io/MeterFormsUnit.h"
#include "ui/forms/meters/ElectricMeterFormsUnit.h"
#include "ui/forms/meters/HeatMeterFormsUnit.h"
#include "ui/forms/meters/MercuryFormsUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/forms/modbus/ModbusTagFormUnit.h"
#include "ui/forms/sources/MQTTFormsUnit.h"
#include "ui/forms/sources/OPCClientFormsUnit.h"
#include "ui/forms/sources/SNMPFormsUnit.h"
#include "ui/forms/sources/SystemFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"

namespace orvik {

namespace {

void RegisterEveryTagForm() {
    RegisterSimpleTagForm();
    RegisterModbusDeviceForm();
    RegisterModbusTagForm();
    RegisterDCONForms();
    RegisterMeterForms();
    RegisterOmniForms();
    RegisterSpBusForms();
    RegisterCatalogueTagForms();
    RegisterInstrumentForms();
    RegisterMQTTForms();
    RegisterSNMPForms();
    RegisterSystemForms();
    RegisterAbakForms();
    RegisterOPCClientForms();
    RegisterMercuryForms();
    RegisterElectricMeterForms();
    RegisterHeatMeterForms();
}

class BoundTagForms : public ::testing::Test {
protected:
    void SetUp() override { RegisterEveryTagForm(); }

    // The form of a new tag of the device type, shown; none (with the reason recorded) when the type's
    // device or form cannot be made.
    std::unique_ptr<TTagForm> Open(TDeviceType type) {
        Device = CreateDevice(type);
        if (!Device) return nullptr;
        Device->SetName("D");
        std::string error;
        std::unique_ptr<TTagForm> form =
            TTagForm::CreateTagFormOn(nullptr, *Device, nullptr, nullptr, false, error);
        EXPECT_TRUE(form) << error;
        if (form) form->show();
        return form;
    }

    static std::string Held(const TTag& tag, const char* key) {
        return tag.GetSettingsTable().GetText(&tag, key).value_or("<no setting>");
    }

    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    std::unique_ptr<TDevice> Device;
};

TEST_F(BoundTagForms, EveryBoundControlOfEveryKindReachesItsTagsSettingByName) {
    const std::vector<TDeviceType> types = TTagForm::FormCreators().Types();
    ASSERT_FALSE(types.empty());
    for (TDeviceType type : types) {
        SCOPED_TRACE(DeviceTypeForMessage(type));
        std::unique_ptr<TTagForm> probe = Open(type);
        if (!probe) continue;
        auto* panel = test::FindTablePanel(*probe);
        ASSERT_NE(panel, nullptr) << "the form binds no row through the table panel";
        const std::vector<std::size_t> rows = test::BoundRows(*panel, *probe);
        EXPECT_FALSE(rows.empty());
        probe.reset();
        // One fresh form a row, so no row's value is taken for another's.
        for (std::size_t i : rows) {
            std::unique_ptr<TTagForm> form = Open(type);
            TTablePanel& bound = *test::FindTablePanel(*form);
            const char* key = bound.GetSource().Look(i).IsName ? "name" : nullptr;
            const TSettingRow* setting = bound.GetSource().Setting(i);
            SCOPED_TRACE(bound.GetSource().Look(i).Name);
            const std::optional<std::string> expected = test::ChangeBoundControl(bound, i);
            if (!expected) continue;
            test::FindChild<QPushButton>(*form, "OkButton").click();
            EXPECT_EQ(Held(form->GetTag(), key ? key : setting->Key), *expected);
        }
    }
}

TEST_F(BoundTagForms, ARefusedTextLeavesTheTagAsItWasAndMarksTheControl) {
    int refusals = 0;
    for (TDeviceType type : TTagForm::FormCreators().Types()) {
        SCOPED_TRACE(DeviceTypeForMessage(type));
        std::unique_ptr<TTagForm> probe = Open(type);
        if (!probe || !test::FindTablePanel(*probe)) continue;
        const std::vector<std::size_t> rows = test::BoundRows(*test::FindTablePanel(*probe), *probe);
        probe.reset();
        for (std::size_t i : rows) {
            std::unique_ptr<TTagForm> form = Open(type);
            TTablePanel& bound = *test::FindTablePanel(*form);
            const TSettingRow* setting = bound.GetSource().Setting(i);
            SCOPED_TRACE(bound.GetSource().Look(i).Name);
            const std::string before = Held(form->GetTag(), setting->Key);
            const std::optional<std::string> reason = test::TypeRefusedText(bound, i);
            if (!reason) continue;
            ++refusals;
            if (bound.GetSource().Look(i).Apply == TApplyMode::amOnOk) {
                EXPECT_FALSE(form->ProcessOkButtonClick());
            } else {
                test::FindChild<QPushButton>(*form, "OkButton").click();
            }
            EXPECT_EQ(Held(form->GetTag(), setting->Key), before);
            EXPECT_TRUE(test::IsBoundMarked(*bound.GetControl(i), *reason))
                << bound.GetControl(i)->toolTip().toStdString();
        }
    }
    // The periods and numbers of the tag forms refuse what their settings cannot hold.
    EXPECT_GT(refusals, 0);
}

}  // namespace

}  // namespace orvik
