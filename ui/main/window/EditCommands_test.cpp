// The editing commands' logic without a display: the free names of copied tags, and the commands
// against fake dialogs (a kind without a form, the catalogue cancelled, a template's groups).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "tests/support/InProcessRun.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/EditCommands.h"
#include "ui/main/window/MainFormBase.h"

namespace orvik {

namespace {

// Each case builds a fresh device with two groups: G holds the taken names and H stays empty. The
// same name is then asked for in both, so one run shows the clash in G and the unchanged name in
// H.
TEST(TagFreeNames, DigitsCountOnAsTextAndOtherNamesGetCopyInFront) {
    struct Case {
        const char* name;
        std::vector<const char*> taken;
        const char* expected;
    };
    // Temp9 moves to Temp10, finds that taken too and ends at Temp11. A name without trailing
    // digits gets the prefix again for each clash. Tag007 becomes Tag8, so leading zeros are
    // dropped, and the twenty nines carry into a twenty-first digit, which no 64-bit integer could
    // hold.
    const std::vector<Case> cases{
        {"Free", {"Other"}, "Free"},
        {"Temp9", {"Temp9", "Temp10"}, "Temp11"},
        {"Tag", {"Tag"}, "Копия Tag"},
        {"Tag", {"Tag", "Копия Tag"}, "Копия Копия Tag"},
        {"Tag007", {"Tag007"}, "Tag8"},
        {"Tag99999999999999999999", {"Tag99999999999999999999"}, "Tag100000000000000000000"},
        {"9", {"9"}, "10"},
    };
    test::TInProcessRun run;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TDevice> device = CreateDevice(dtModbus);
        device->SetName("D");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // The plain pointer is taken before the move, because the unique_ptr is empty afterwards
        // and the group is still needed for the tags and lookups.
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        auto other = std::make_unique<TGroup>(true);
        other->SetName("H");
        TGroup* h = other.get();
        device->GetGroups().Add(std::move(other));
        for (const char* name : c.taken) {
            std::unique_ptr<TTag> tag = device->CreateTag();
            tag->SetName(name);
            tag->SetGroup(g);
            // AddTag takes a plain pointer, so release() stops the local unique_ptr from deleting
            // the tag at the end of the loop body.
            device->AddTag(tag.release());
        }
        device->UpdateTagsNames();
        EXPECT_EQ(GetTagFreeName(*device, g, c.name), c.expected);
        // Names in another group are no clash.
        EXPECT_EQ(GetTagFreeName(*device, h, c.name), c.name);
    }
}

// The last pair starts at the largest unsigned 64-bit value, where integer arithmetic would wrap
// to 0. 199 checks a carry through two nines, and 000 that zeros alone still count to 1.
TEST(TagFreeNames, TheCountIsDoneOnTheDigitText) {
    for (const auto& [digits, next] :
         std::vector<std::pair<const char*, const char*>>{{"0", "1"},
                                                          {"000", "1"},
                                                          {"007", "8"},
                                                          {"199", "200"},
                                                          {"18446744073709551615", "18446744073709551616"}})
        EXPECT_EQ(IncrementDecimalText(digits), next) << digits;
}

// Dialogs that answer as the test says and note what was asked.
class TFakeDialogs : public IEditDialogs {
public:
    TDeviceType ChooseDeviceType() override {
        Asked.push_back("catalogue");
        return Chosen;
    }
    // Has three outcomes: no form leaves the result as constructed, an empty name queue gives
    // Cancelled, and otherwise names are tried in turn until one passes the request's check.
    TDeviceFormResult RunDeviceForm(TDeviceType type, const TDeviceFormRequest& request) override {
        Asked.push_back("device form " + std::to_string(type));
        TDeviceFormResult result;
        if (!HasForm) return result;
        result.End = TEditFormEnd::Cancelled;
        if (Names.empty()) return result;
        std::unique_ptr<TDevice> working = CreateDevice(type);
        // Editing works on a copy of the source, so names that are tried and refused never touch
        // the original device.
        if (request.Source) working->Assign(*request.Source);
        while (!Names.empty()) {
            working->SetName(Names.front());
            // The name is removed before it is checked, so a refused one is not tried again and
            // the loop must end.
            Names.pop_front();
            if (!request.Check || request.Check(*working)) {
                result.End = TEditFormEnd::Accepted;
                result.Device = std::move(working);
                return result;
            }
        }
        // Reached when every name was refused: End is still Cancelled and no device is handed
        // back.
        return result;
    }
    bool ShowGroupForm(TDevice*, TGroup&, bool) override { return false; }
    bool ShowTagForm(TDevice&, TGroup*, TTag*, bool, std::unique_ptr<TTag>*) override { return false; }
    std::optional<TTagsGroupSettingsEntry> AskTagsGroupSettings(const TTagsGroupSettingsEntry&) override {
        return std::nullopt;
    }

    TDeviceType Chosen = dtModbus;
    bool HasForm = true;
    std::deque<std::string> Names;  // the names typed at each OK, then Cancel
    // Keeps the order of calls, with the numeric device type in each form entry, so a test can
    // compare the whole sequence at once.
    std::vector<std::string> Asked;
};

// Lets a test set the selection directly, without a tree or a click.
class TEditForm : public TMainFormBase {
public:
    using TMainFormBase::TMainFormBase;
    void SelectDevice(TDevice* device) {
        FDevice = device;
        // The group follows the device's owner, and a null device clears both fields, so the two
        // can't disagree.
        FDeviceGroup = device ? device->GetOwner() : nullptr;
    }
};

class EditCommandsLogic : public ::testing::Test {
protected:
    void SetUp() override {
        View.Events = Opc.Events = &Events;
        Form.SetEditDialogs(&Dialogs);
        // Starts from a cleared flag, so a later true value comes from the commands the test ran.
        Form.SetConfigChanged(false);
    }
    std::vector<std::string> Events;
    test::TInProcessRun Run;
    test::TFakeView View;
    test::TFakeOpc Opc;
    test::TFakeMessages Messages;
    TFakeDialogs Dialogs;
    // Declared last because it is built from references to the fakes above: members are
    // constructed in this order and destroyed in reverse, so the fakes outlive the form.
    TEditForm Form{View, Opc, Messages};
};
}  // namespace

TEST_F(EditCommandsLogic, AKindWithoutAFormAddsEditsAndShowsNothing) {
    Dialogs.HasForm = false;
    Dialogs.Chosen = dtMilur107;
    Form.ManualAddDevice();
    EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 0u);

    std::unique_ptr<TDevice> device = CreateDevice(dtModbus);
    device->SetName("M");
    TDevice* m = device.get();
    Run.Config.GetDevices().Add(std::move(device));
    // EditDevice takes no argument, so the device has to be selected first.
    Form.SelectDevice(m);
    Form.EditDevice();
    Form.ShowDevice(m);
    EXPECT_EQ(m->GetName(), "M");
    // The add goes from the catalogue to the form for type 53 and stops there. The two entries for
    // type 1 come from EditDevice and ShowDevice, in that order.
    EXPECT_EQ(Dialogs.Asked,
              (std::vector<std::string>{"catalogue", "device form 53", "device form 1", "device form 1"}));
    EXPECT_TRUE(Messages.Errors.empty());
    EXPECT_TRUE(Messages.Asked.empty());
    EXPECT_FALSE(Form.GetConfigChanged());
}

TEST_F(EditCommandsLogic, TheCataloguesCancelAddsNothingAndATemplatesDeviceGetsNoEmptyGroup) {
    // dtNone is the catalogue's answer for a cancel; the log below shows that no device form is
    // opened after it.
    Dialogs.Chosen = dtNone;
    Form.ManualAddDevice();
    EXPECT_EQ(Dialogs.Asked, (std::vector<std::string>{"catalogue"}));
    EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 0u);

    std::unique_ptr<TDevice> templateDevice = CreateDevice(dtModbus);
    auto group = std::make_unique<TGroup>(true);
    group->SetName("FromTemplate");
    templateDevice->GetGroups().Add(std::move(group));
    Dialogs.Names = {"T1"};
    // The template is passed as a plain pointer and stays owned by the test; it is not itself
    // added to the configuration.
    Form.AddDevice(dtModbus, templateDevice.get());
    Dialogs.Names = {"N1"};
    Form.AddDevice(dtModbus, nullptr);
    ASSERT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 2u);
    // The configuration's own hidden devices come first: the added ones are found by name.
    const auto named = [&](const char* name) {
        const int index = Run.Config.GetDevices().FindDeviceByFullName(name);
        // A negative index means the name was not found, and it is turned into null before
        // GetDevice could be called with it.
        return index < 0 ? nullptr : Run.Config.GetDevices().GetDevice(index);
    };
    TDevice* fromTemplate = named("T1");
    TDevice* plain = named("N1");
    ASSERT_NE(fromTemplate, nullptr);
    ASSERT_NE(plain, nullptr);
    // Exactly one group means the template's own was copied and no default group was put beside
    // it; the device added without a template gets the default one instead.
    ASSERT_EQ(fromTemplate->GetGroups().GetCount(), 1u);
    EXPECT_EQ(fromTemplate->GetGroups().GetItem(0)->GetName(), "FromTemplate");
    ASSERT_EQ(plain->GetGroups().GetCount(), 1u);
    EXPECT_EQ(plain->GetGroups().GetItem(0)->GetName(), "Группа");
    EXPECT_TRUE(Form.GetConfigChanged());

    // A taken name is told with the window's caption and asked again.
    View.CaptionText = "OPC";
    // N1 already exists, so the check refuses it with one error. The form then takes N2 from the
    // queue and accepts it, which brings the count from 2 to 3.
    Dialogs.Names = {"N1", "N2"};
    Form.AddDevice(dtModbus, nullptr);
    EXPECT_EQ(Messages.Errors, (std::vector<std::string>{"Устройство \"N1\" уже существует!"}));
    EXPECT_EQ(Run.Config.GetDevices().GetUnhiddenDevicesCount(), 3u);
    EXPECT_NE(named("N2"), nullptr);
}

}  // namespace orvik
