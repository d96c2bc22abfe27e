// The form registries once every form unit has registered: each device kind the factory makes has a
// device form that opens and closes with Cancel (the Pulsar pulse counter excepted), each tag kind
// its tag form, and the kinds without one say so.
#include <gtest/gtest.h>

#include <QPushButton>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/DeviceFormUnit.h"
#include "ui/forms/SelectDeviceUnit.h"
#include "ui/forms/TagFormUnit.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/RegisterUi.h"

namespace orvik {

namespace {
// RegisterUi fills the registries before each test, so what the tests find is what the whole
// program registers, not one form unit's share.
class FormRegistries : public ::testing::Test {
protected:
    void SetUp() override { RegisterUi(); }

    // The kinds the device factory makes.
    static std::vector<TDeviceType> MadeKinds() {
        // Tries every number below DeviceTypesCount and keeps those for which the factory returns
        // a device. The trial device is a temporary and is gone at once; only its type is kept.
        std::vector<TDeviceType> kinds;
        for (int i = 0; i < DeviceTypesCount; ++i)
            if (CreateDevice(static_cast<TDeviceType>(i))) kinds.push_back(static_cast<TDeviceType>(i));
        return kinds;
    }

    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
};

// Opens the kind's form as the add command does and leaves it with Cancel.
void OpenAndCancel(TDeviceType type) {
    // The driver must get its step before RunDeviceForm is called: the form runs modally, so the
    // call does not return until something closes it, here the click on Cancel.
    test::TModalDriver driver;
    driver.Then([](QWidget& form) { test::ClickButton(form, "CancelButton"); });
    const TDeviceFormOutcome outcome = RunDeviceForm(nullptr, type, {});
    EXPECT_EQ(outcome.End, TDeviceFormEnd::Cancelled) << GetDeviceTypeString(type);
}
}  // namespace

// Kinds without a creator are passed over here; whether a kind may lack one is the next test's
// concern.
TEST_F(FormRegistries, EveryRegisteredDeviceFormOpensAndClosesWithCancel) {
    for (TDeviceType type : MadeKinds()) {
        if (!TDeviceForm::FormCreators().Find(type)) continue;
        SCOPED_TRACE(GetDeviceTypeString(type));
        OpenAndCancel(type);
    }
}

TEST_F(FormRegistries, EveryKindTheFactoryMakesHasADeviceFormButThePulseCounter) {
    std::set<TDeviceType> offered;
    for (const TDeviceCatalogueRow& row : DeviceCatalogue()) offered.insert(row.Type);
    std::vector<TDeviceType> withForm;
    for (TDeviceType type : MadeKinds()) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        if (type == dtPulsarPulseCounter) {
            EXPECT_EQ(TDeviceForm::FormCreators().Find(type), nullptr);
            // No driver is set up for this kind, so the call has to return NoForm by itself
            // without opening a window.
            EXPECT_EQ(RunDeviceForm(nullptr, type, {}).End, TDeviceFormEnd::NoForm);
            continue;
        }
        // Recorded as a failure without leaving the loop, so one run names every kind that lacks a
        // form.
        if (!TDeviceForm::FormCreators().Find(type)) {
            ADD_FAILURE() << "no device form";
            continue;
        }
        OpenAndCancel(type);
        withForm.push_back(type);
        // Beyond the kinds "Выбор устройства" offers, only SET and SEB models have forms.
        if (!offered.contains(type)) {
            // Compares enum positions, so it depends on the SET and SEB models standing together
            // in TDeviceType. A kind inserted between these two bounds would pass as one of them.
            EXPECT_TRUE(type >= dtSet4TM01 && type <= dtSeb1TM03);
        }
    }
    // A fixed total, so adding or dropping a device form changes it and must be matched here.
    EXPECT_EQ(withForm.size(), 66u);
    // The reverse direction: whatever the selection catalogue offers must have opened above. The
    // pulse counter never enters withForm, so offering it would fail here.
    for (TDeviceType type : offered)
        EXPECT_NE(std::find(withForm.begin(), withForm.end(), type), withForm.end())
            << GetDeviceTypeString(type);
}

TEST_F(FormRegistries, EveryTagKindHasItsTagFormAndTheOthersAreUnknown) {
    // Written out by hand and not taken from the registry, so that a kind whose registration is
    // lost shows up as a failure.
    const std::vector<TDeviceType> withTagForm{
        dtI7017,       dtI7041,       dtI7043,      dtI7050,         dtI7012,
        dtIVTM7M,      dtService,     dtVSE,        dtModbus,        dtSPT40Modbus,
        dtAbak,        dtCE303,       dtCryoPump,   dtSPT961_1,      dtSPG761,
        dtSPG761_1,    dtSPG762,      dtSPG762_1,   dtSPG763,        dtSPG763_1,
        dtSPT961,      dtSPT961M,     dtSPT961_1M,  dtSPT962,        dtMercury200,
        dtMercury203,  dtMercury206,  dtMercury230, dtPSCh405,       dtPSCh405M,
        dtPSCh405D,    dtPSCh405MD,   dtPSCh405MK,  dtPSCh405MN,     dtSet4TM01,
        dtSet4TM02,    dtSet4TM03,    dtSet4TM02M,  dtSet4TM03M,     dtSeb1TM01,
        dtSeb1TM02,    dtSeb1TM02D,   dtSeb1TM02M,  dtSeb1TM03,      dtMQTT,
        dtOmni,        dtOPCDAServer, dtTRM138,     dtProstarPR6100, dtPulsarModbusCounter,
        dtPulsarV4,    dtSANEXT,      dtPulsarWC,   dtRT2010,        dtSimulation,
        dtSNMP,        dtCC10,        dtMX4A,       dtVKT7,          dtBetarWater,
        dtOPCUAServer, dtGran101,     dtGran301,    dtSysInfo,       dtSuperFlo21B};
    for (TDeviceType type : withTagForm) {
        SCOPED_TRACE(GetDeviceTypeString(type));
        // The tag form is made for a live device, so the factory must produce one first. A null
        // result is reported and the loop goes on to the next kind.
        std::unique_ptr<TDevice> device = CreateDevice(type);
        if (!device) {
            ADD_FAILURE() << "the factory makes no such device";
            continue;
        }
        std::string error;
        EXPECT_NE(TTagForm::CreateTagForm(nullptr, *device, nullptr, false, error), nullptr);
        EXPECT_EQ(error, "");
    }
    // These have no tag form creator. Failures print the enum's number.
    for (TDeviceType type :
         {dtNone, dtSystemInfo, dtPulsarPulseCounter, dtChannel, dtMilur107, dtMilur307, dtSEM3})
        EXPECT_EQ(TTagForm::FormCreators().Find(type), nullptr) << static_cast<int>(type);
    // SEM-3 has a device form but no tag form, so it shows how the refusal is reported: a null
    // form and a message in error ending with the kind's name. On success, as above, error stays
    // empty.
    if (std::unique_ptr<TDevice> sem = CreateDevice(dtSEM3)) {
        std::string error;
        EXPECT_EQ(TTagForm::CreateTagForm(nullptr, *sem, nullptr, false, error), nullptr);
        EXPECT_EQ(error, "Неизвестный тип устройства: " + GetDeviceTypeString(dtSEM3));
    }
}

}  // namespace orvik
