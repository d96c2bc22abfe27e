/*
 * Builds sample pictures of a simple tag form, a scale panel, the tag group settings, a groups
 * list and a drive control window. A builder prepares its own sample data, hands it to the form
 * and returns the form to the caller. Devices and tags that a form is given by pointer or
 * reference are static, because the form lives on after its builder has returned.
 */
#include "tools/screens/forms/TagFormScreens.h"

#include <QLineEdit>
#include <QTabWidget>

#include <memory>
#include <mutex>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "drivers/enron/ProstarUnit.h"
#include "tools/screens/Screens.h"
#include "ui/forms/common/ScaleFormUnit.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/common/TagsGroupFormUnit.h"
#include "ui/forms/flow/PR6100ControlFormUnit.h"
#include "ui/forms/meters/MercGroupsUnit.h"

namespace orvik {

namespace {
// An I-7017 module "Модуль AI" with a group "Входы".
TDevice& Module() {
    static TConfiguration config;
    static TDevice* device = nullptr;
    // Comes before the early return, so that this configuration is current on every call, also
    // when the module already exists.
    SetConfiguration(&config);
    if (device) return *device;
    auto made = CreateDevice(dtI7017);
    made->SetName("Модуль AI");
    auto group = std::make_unique<TGroup>(true);
    group->SetName("Входы");
    made->GetGroups().Add(std::move(group));
    // Taken before the move. The static configuration then owns the device, which keeps the
    // returned reference valid for later calls.
    device = made.get();
    config.GetDevices().Add(std::move(made));
    return *device;
}

std::unique_ptr<QWidget> SimpleTagFormLook() {
    RegisterSimpleTagForm();
    TDevice& device = Module();
    TSimpleTag tag;
    tag.SetName("Температура 1");
    tag.SetDescription("Температура подачи");
    std::string error;
    // Index 0 exists because Module adds a group before it hands the device out.
    return TTagForm::CreateTagFormOn(nullptr, device, device.GetGroups().GetItem(0), &tag, false, error);
}

// The limits page of a scaled tag with hand-entered limits.
std::unique_ptr<QWidget> ScalePanelLimitsLook() {
    // Static because the panel is given a reference to the tag and is still in use after this
    // function returns. A further build sets the same values again.
    static TSimpleTag tag;
    tag.SetVarType(varDouble);
    tag.FEnableScale = true;
    // Raw 20 corresponds to the scaled maximum of 16, and the manual limits 0.5 and 15.5 stay
    // below that maximum. FMinEu is not set here and keeps its default.
    tag.ChangeScale([](TTagScale& s) {
        s.FMaxRaw = TVariant(20.0);
        s.FMinRaw = TVariant(4.0);
        s.FMaxEu = TVariant(16.0);
        s.FEnableBounds = true;
        s.FLimitType = TLimitType::ltLastValue;
        s.FLimitSource = TLimitSource::lsManual;
        s.FResultMin = TVariant(0.5);
        s.FResultMax = TVariant(15.5);
        s.FBoundsTime = 3000;
    });
    auto page = std::make_unique<QWidget>();
    page->resize(520, 340);
    // The page is passed as the parent and so deletes the panel under Qt's ownership rules;
    // returning the page is enough.
    auto* panel = new TScaleForm(page.get(), *page, tag, false);
    // Tabs count from zero, so index 1 is the second one, the limits.
    panel->findChild<QTabWidget*>("PageControl")->setCurrentIndex(1);
    return page;
}

std::unique_ptr<QWidget> TagsGroupSettingsLook() {
    auto form = std::make_unique<TTagsGroupSettingsForm>(nullptr);
    form->GetPeriodEdit().setText("1000");
    form->GetResPeriodEdit().setText("-5");
    return form;
}

std::unique_ptr<QWidget> GroupsListLook() {
    // The form gets a bare pointer, so the device is static and outlives it. It is created once
    // and reused by later builds.
    static std::unique_ptr<TDevice> mercury = CreateDevice(dtMercury230);
    auto form = std::make_unique<TGroupsListForm>(nullptr);
    form->SetDevice(mercury.get());
    return form;
}

std::unique_ptr<QWidget> PR6100ControlLook() {
    static std::unique_ptr<TDevice> drive = CreateDevice(dtProstarPR6100);
    auto* device = dynamic_cast<TProstarPR6100*>(drive.get());
    // Set before SetDevice, so the frequency is already there when the form receives the device.
    device->GetFreqTag()->SetValue(TVariant(50.0f));
    auto form = std::make_unique<TPR6100ControlForm>(nullptr);
    form->SetDevice(device);
    return form;
}
}  // namespace

void RegisterTagFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("tag-form-simple", SimpleTagFormLook);
        RegisterScreen("scale-panel-limits", ScalePanelLimitsLook);
        RegisterScreen("tags-group-settings", TagsGroupSettingsLook);
        RegisterScreen("groups-list", GroupsListLook);
        RegisterScreen("pr6100-control", PR6100ControlLook);
    });
}

}  // namespace orvik
