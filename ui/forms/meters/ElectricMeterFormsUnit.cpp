/*
 * Joins the field tables and the catalogue policies to form classes and registers these by device
 * type. A device form passes its table to the base class and adds at most a title of its own or,
 * for the SEM-3, the emptying of the password edit. A tag form passes a policy, and two of them
 * also repair a tag that has lost its parameter before the base class shows it.
 */
#include "ui/forms/meters/ElectricMeterFormsUnit.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>

#include <string>
#include <string_view>

#include "core/DevicesUnit.h"
#include "drivers/electric/Mercury200.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/meters/ElectricMeterFormTables.h"

namespace orvik {

using forms::Q;

TMercury200DeviceForm::TMercury200DeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, Mercury200FormTable()) {}

void TMercury200DeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    std::string typeText;
    GetDevice()->GetDeviceTypeString(typeText);
    // Set after the base call, so it replaces the table's caption, which is only the beginning of
    // the title.
    setWindowTitle(Q(ElectricMeterFormTexts::Mercury200Caption + typeText));
}

TCE303DeviceForm::TCE303DeviceForm(QWidget* owner) : TTableDeviceForm(owner, CE303FormTable()) {}

TGranElectroDeviceForm::TGranElectroDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, GranElectroFormTable()) {}

void TGranElectroDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    // Each type other than dtGran301 gets the CC-101 title, which is also the table's caption.
    setWindowTitle(Q(type == dtGran301 ? ElectricMeterFormTexts::Gran301Caption
                                       : ElectricMeterFormTexts::Gran101Caption));
}

// The table's callbacks hold the address of this object's flag. A copy of the object would carry
// callbacks that still point to the flag of the first one.
TUspdPasswordState::TUspdPasswordState() : Table(UspdFormTable(&UsePassword)) {}

// TUspdPasswordState is the first base class, so its table is complete when the form's constructor
// receives it. With the bases swapped the form would read a table not yet built.
TUPIDeviceForm::TUPIDeviceForm(QWidget* owner) : TTableDeviceForm(owner, TUspdPasswordState::Table) {}

// Acts only on the password check box, and only when it has been turned off. The name is wrapped
// in a string_view to compare the text, not the pointers.
void TUPIDeviceForm::FieldChanged(const TFieldRow& row) {
    // Unchecking has cleared the stored password: the edit follows.
    if (std::string_view(row.Name) != ElectricMeterFormNames::UsePassword || UsePassword) return;
    auto* edit = findChild<QLineEdit*>(ElectricMeterFormNames::Password);
    // The device's password is already empty, so clearing the edit must not come back as a user's
    // change.
    const QSignalBlocker quiet(edit);
    edit->clear();
    // The edit may still be red from a refused password. With its signals blocked the clearing
    // starts no new check, so the mark is taken off here.
    MarkValid(*edit);
}

// ---- tag forms ----

namespace {
// The meter's parameter the tag is bound to is read and written.
bool Mercury200AccessEditable(const TTag& tag) {
    const auto* meter = dynamic_cast<const TMercury20x*>(tag.GetOwner());
    const auto* bound = dynamic_cast<const TMerc200Tag*>(&tag);
    // An owner or tag of another class, or a name the catalogue doesn't have, ends in null and so
    // in a closed access box.
    const TMerc200Param* param = meter && bound ? meter->FindParam(bound->FIntName) : nullptr;
    return param && param->FAccess == TTagAccessType::atFull;
}

TCatalogueTagPolicy Mercury200Policy() {
    TCatalogueTagPolicy p;
    p.DescriptionFollows = true;
    p.ScalePage = true;
    p.AccessEditable = &Mercury200AccessEditable;
    return p;
}

// Neither the CE303's nor the Gran meters' tags carry an access of the user's choice.
TCatalogueTagPolicy CE3xxPolicy() {
    TCatalogueTagPolicy p;
    p.AccessRow = false;
    return p;
}

TCatalogueTagPolicy GranElectroPolicy() {
    TCatalogueTagPolicy p;
    p.AccessRow = false;
    p.RebindOnShow = true;
    p.GroupHint = false;
    // The group label and box have object names of their own here; a lookup by "GroupsBox" doesn't
    // find this form's list.
    p.GroupsLabelName = "GroupNameLabel";
    p.GroupsBoxName = "GroupsComboBox";
    return p;
}
}  // namespace

TMercury200TagForm::TMercury200TagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, Mercury200Policy()) {
    setObjectName("Mercury200TagForm");
}

TCE3xxTagForm::TCE3xxTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, CE3xxPolicy()) {
    setObjectName("CE3xxTagForm");
    // A binding may rename a new tag, whose topic follows its name.
    connect(GroupsBox, &QComboBox::activated, this, [this] { RefillMQTTPanel(); });
    connect(ParamsBox, &QComboBox::activated, this, [this] { RefillMQTTPanel(); });
}

void TCE3xxTagForm::ShowSettings() {
    const ICatalogue& catalogue = GetCatalogue();
    if (!catalogue.FindParam(GetTag())) {
        // The first item the user sees: the first of the first group's list, which is sorted by name.
        const std::vector<std::string> groups = catalogue.GetGroups();
        const std::vector<TCatalogueItem> items =
            groups.empty() ? std::vector<TCatalogueItem>{} : catalogue.GetParams(groups.front());
        // With no group, or an empty first one, the tag is left unbound and shown as it is.
        if (!items.empty()) {
            catalogue.Bind(GetTag(), items.front().Param, GetNewTag());
            GetTag().SetDescription(catalogue.GetDescription(items.front().Param));
        }
    }
    // Comes last, so that the base class finds the tag already bound.
    TCatalogueTagForm::ShowSettings();
}

TGranElectroTagForm::TGranElectroTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, GranElectroPolicy()) {
    setObjectName("GranElectroTagForm");
}

void TGranElectroTagForm::ShowSettings() {
    const ICatalogue& catalogue = GetCatalogue();
    // A new tag is left to the base class; its name and description aren't touched here.
    if (!GetNewTag() && !catalogue.FindParam(GetTag())) {
        // An existing tag whose parameter has gone is named and described as the first parameter,
        // which the showing then binds.
        if (const std::optional<std::size_t> first = catalogue.GetFirstParam()) {
            GetTag().SetName(catalogue.GetName(*first));
            GetTag().SetDescription(catalogue.GetDescription(*first));
        }
    }
    TCatalogueTagForm::ShowSettings();
}

void RegisterElectricMeterForms() {
    static const bool registered = [] {
        for (TDeviceType type : {dtMercury200, dtMercury203, dtMercury206}) {
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TMercury200DeviceForm>());
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TMercury200TagForm>());
        }
        TDeviceForm::AddFormCreator(dtCE303, TDeviceForm::FormCreator<TCE303DeviceForm>());
        TTagForm::AddFormCreator(dtCE303, TTagForm::FormCreator<TCE3xxTagForm>());
        // Both models share their form classes; the device form tells them apart by the type it
        // gets in PrimaryInit.
        for (TDeviceType type : {dtGran101, dtGran301}) {
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TGranElectroDeviceForm>());
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TGranElectroTagForm>());
        }
        TDeviceForm::AddFormCreator(dtSEM3, TDeviceForm::FormCreator<TUPIDeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
