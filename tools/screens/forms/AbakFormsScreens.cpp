/*
 * Registers the Abak+ device form, its new-tag form and the entry picker, all showing one sample
 * controller. The sample is built on first use and lives until the program ends, so forms may
 * point into it. Each factory fetches the sample first or right after registering the forms, which
 * also makes its configuration the current one.
 */
#include "tools/screens/forms/AbakFormsScreens.h"

#include <QListWidget>
#include <QTreeWidget>

#include <memory>
#include <mutex>

#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "tools/screens/Screens.h"
#include "ui/forms/common/TagFormUnit.h"
#include "ui/forms/flow/AbakFormsPicker.h"
#include "ui/forms/flow/AbakFormsUnit.h"

namespace orvik {

namespace {
// The pictures' own configuration: a controller on a TCP line, on the base compiled in.
struct TAbakFormsScreensSample {
    // Owns the channel and the device that the two pointers below refer to.
    TConfiguration Config;
    // Also tells whether the sample has been built: null means not yet.
    TChannel* Line = nullptr;
    TAbakDevice* Abak = nullptr;
};

TAbakFormsScreensSample& AbakFormsScreensSample() {
    static TAbakFormsScreensSample sample;
    // Done on every call, before the early return, because factories of other screens make their
    // own configurations current in between.
    SetConfiguration(&sample.Config);
    if (sample.Line) return sample;
    CheckXParams();
    auto line = std::make_unique<TEthernetChannel>();
    line->SetName("АБАК котельной");
    line->SetHost("127.0.0.1");
    line->SetPort(502);
    // Taken before the move, since the unique pointer is empty afterwards.
    sample.Line = line.get();
    sample.Config.GetChannels().Add(std::move(line));
    auto device = CreateDevice(dtAbak);
    device->SetName("АБАК+ 1");
    device->SetDescription("Узел учёта газа");
    device->SetChannel(0, sample.Line);
    sample.Abak = dynamic_cast<TAbakDevice*>(device.get());
    sample.Config.GetDevices().Add(std::move(device));
    return sample;
}

std::unique_ptr<QWidget> AbakFormsScreensDeviceLook() {
    RegisterAbakForms();
    TAbakFormsScreensSample& sample = AbakFormsScreensSample();
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtAbak, false);
    // The form comes with a device of its own, so the sample's settings are assigned to it and the
    // sample itself stays untouched.
    form->GetDevice()->Assign(*sample.Abak);
    return form;
}

// A new register tag of the controller, before an entry of the base is typed or picked.
std::unique_ptr<QWidget> AbakFormsScreensTagLook() {
    RegisterAbakForms();
    TAbakFormsScreensSample& sample = AbakFormsScreensSample();
    std::string error;
    // The tag form works on the sample's controller itself, which therefore has to outlive the
    // form.
    return TTagForm::CreateTagFormOn(nullptr, *sample.Abak, nullptr, nullptr, false, error);
}

std::unique_ptr<QWidget> PickerLook() {
    TAbakFormsScreensSample& sample = AbakFormsScreensSample();
    auto picker = std::make_unique<TSelectAbakTagsForm>(nullptr);
    picker->SetMultiSelect(true);
    picker->SetXParams(sample.Abak->GetXParams());
    picker->show();
    // The first subgroup open, with its first entry already chosen.
    auto* tree = picker->findChild<QTreeWidget*>("TreeView");
    // An empty tree, or a first group without children, leaves the picker as it opened, with
    // nothing chosen.
    if (QTreeWidgetItem* group = tree->topLevelItem(0); group && group->childCount() > 0) {
        tree->expandItem(group);
        group->child(0)->setSelected(true);
        auto* rows = picker->findChild<QTreeWidget*>("TagsListView");
        // The row is looked up only after the subgroup is selected, because the list belongs to
        // that selection.
        if (QTreeWidgetItem* first = rows->topLevelItem(0)) first->setSelected(true);
        // Acts on the selected rows, so it has to follow the selection.
        picker->DropSelectedRows();
    }
    return picker;
}
}  // namespace

void RegisterAbakFormsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-abak", AbakFormsScreensDeviceLook);
        RegisterScreen("tag-form-abak", AbakFormsScreensTagLook);
        // The first allowance names no object and covers the whole window; the second covers cut
        // text in TreeView alone.
        RegisterScreen("abak-picker", PickerLook,
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven},
                        {"TreeView", TScreenCheck::CutText, ScreenAllowanceTexts::WidthGiven}});
    });
}

}  // namespace orvik
