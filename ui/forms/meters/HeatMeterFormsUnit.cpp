/*
 * Puts together the settings windows of the meters and enters them, by device type, in the creator
 * lists of TDeviceForm and TTagForm. A device form hands its field table to TTableDeviceForm and
 * adds code only where the table is not enough: a caption by type, a nested channel panel, an edit
 * refilled from the device. A tag form hands a policy to TCatalogueTagForm, then adjusts rows and
 * connects further slots. Showing fills the widgets from the form's tag with signals blocked, and
 * edits write straight back into that tag. RegisterHeatMeterForms has to run before a form is
 * asked for by type.
 */
#include "ui/forms/meters/HeatMeterFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>
#include <string>

#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "drivers/heat/PulsarDevice.h"
#include "drivers/heat/SuperFloDevice.h"
#include "foundation/Exceptions.h"
#include "foundation/Variants.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/meters/HeatMeterFormTables.h"

namespace orvik {

using forms::Q;

// ---- device forms ----

TPulsarDeviceForm::TPulsarDeviceForm(QWidget* owner) : TTableDeviceForm(owner, PulsarFormTable()) {}

// One table serves three types, so the title is set here, after the base's own initialisation. A
// type other than dtSANEXT and dtPulsarWC gets the V4 caption.
void TPulsarDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    setWindowTitle(Q(type == dtSANEXT     ? HeatMeterFormTexts::SanextCaption
                     : type == dtPulsarWC ? HeatMeterFormTexts::PulsarWCCaption
                                          : HeatMeterFormTexts::PulsarV4Caption));
}

TPulsarModbusDeviceForm::TPulsarModbusDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, PulsarModbusFormTable()) {}

TVKT7DeviceForm::TVKT7DeviceForm(QWidget* owner) : TTableDeviceForm(owner, VKT7FormTable()) {
    // The channel panel stands in a panel of its own inside the box.
    QWidget* box = FindContainer(HeatMeterFormNames::Channels);
    // The table's containers exist once the base constructor has returned. GetChannelsFormParent
    // hands out this pointer, so it has to be set before the channel panel is asked for.
    SelectChannelsPanel = new QWidget(box);
    SelectChannelsPanel->setObjectName(HeatMeterFormNames::ChannelsPanel);
    auto* layout = new QVBoxLayout(SelectChannelsPanel);
    // The box's layout already has margins; a second set would indent the channel panel further.
    layout->setContentsMargins(0, 0, 0, 0);
    box->layout()->addWidget(SelectChannelsPanel);
}

TBetarDeviceForm::TBetarDeviceForm(QWidget* owner) : TTableDeviceForm(owner, BetarFormTable()) {}

TSuperFlo21DeviceForm::TSuperFlo21DeviceForm(QWidget* owner) : TTableDeviceForm(owner, SuperFloFormTable()) {}

// Acts on the smallest-difference edit alone. With a largest step of 300 seconds, a typed 200 is
// held as 150, and the edit is rewritten to 150.
void TSuperFlo21DeviceForm::FieldChanged(const TFieldRow& row) {
    if (std::string(row.Name) != HeatMeterFormNames::MinTime) return;
    // The device holds the smallest difference to half the largest step: the edit shows what it kept.
    auto* edit = findChild<QLineEdit*>(HeatMeterFormNames::MinTime);
    // Without the blocker setText would emit textChanged and start another round of storing from
    // inside this one.
    const QSignalBlocker quiet(edit);
    edit->setText(QString::number(dynamic_cast<TSuperFloDevice&>(*GetDevice()).GetMinCorrectionTime()));
}

// ---- tag forms ----

namespace {
// The default policy, shared by the native Pulsar tag form and the Modbus counter's.
TCatalogueTagPolicy PulsarPolicy() {
    return {};
}

TCatalogueTagPolicy VKT7Policy() {
    return {};
}

// Binding again at each showing brings the tag's access back in line with its parameter, which
// matters because this form hides the access row.
TCatalogueTagPolicy BetarPolicy() {
    TCatalogueTagPolicy p;
    p.RebindOnShow = true;
    return p;
}

// The group label and box get object names of their own here, so a lookup by name must use
// GroupsComboBox for this form and GroupsBox for the others.
TCatalogueTagPolicy SuperFloPolicy() {
    TCatalogueTagPolicy p;
    p.RebindOnShow = true;
    p.MissingBindsAsNew = true;
    p.ScalePage = true;
    p.GroupHint = false;
    p.GroupsLabelName = "GroupNameLabel";
    p.GroupsBoxName = "GroupsComboBox";
    return p;
}
}  // namespace

TPulsarTagForm::TPulsarTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, PulsarPolicy()) {
    setObjectName("PulsarTagForm");
    CorrectValueEdit = new QLineEdit;
    CorrectValueEdit->setObjectName("CorrectValueEdit");
    SettingsRows().addRow(
        forms::MakeLabel("CorrectValueEdit", HeatMeterTagFormTexts::Correction, CorrectValueEdit),
        CorrectValueEdit);
    // textChanged also fires on a setText from code, which is why ShowCorrection blocks the edit's
    // signals while it fills it.
    connect(CorrectValueEdit, &QLineEdit::textChanged, this, [this] { CorrectValueEditChange(); });
    // After the base's own handlers, which bind the parameter chosen.
    connect(ParamsBox, &QComboBox::activated, this, [this] { ShowCorrection(); });
    // Choosing a group binds another parameter too, so whether the correction row is shown has to
    // be decided again.
    connect(GroupsBox, &QComboBox::activated, this, [this] { ShowCorrection(); });
}

// The base comes first: it may bind a new tag to a parameter, and ShowCorrection looks that
// parameter up by the tag's FIntName.
void TPulsarTagForm::ShowSettings() {
    TCatalogueTagForm::ShowSettings();
    ShowCorrection();
}

void TPulsarTagForm::ShowCorrection() {
    auto& tag = dynamic_cast<TPulsarTag&>(GetTag());
    // The lookup uses the full name, group and parameter joined by a dot. A name that is not found
    // gives null, and the row is then hidden as for a parameter without correction.
    const TPulsarParam* param = dynamic_cast<TPulsarDevice&>(GetDevice()).FindPulsarParam(tag.FIntName);
    const bool shown = param && param->FEnableCorrection;
    SettingsRows().setRowVisible(CorrectValueEdit, shown);
    // This text stands if the conversion below throws, so a correction that cannot be shown does
    // not stop the form from opening.
    std::string text = HeatMeterTagFormTexts::NoCorrection;
    try {
        text = tag.GetCorrectValueAsString();
    } catch (const std::exception&) {
    }
    // Unblocked, the text would go through CorrectValueEditChange and overwrite the stored
    // correction, even with the fallback zero.
    const QSignalBlocker quiet(CorrectValueEdit);
    CorrectValueEdit->setText(Q(text));
    // The change handler is blocked, so a red mark left from an earlier bad input is cleared here.
    MarkValid(*CorrectValueEdit);
}

// Stores at each change of the text. The mark is cleared first and set again only if the
// conversion fails.
void TPulsarTagForm::CorrectValueEditChange() {
    MarkValid(*CorrectValueEdit);
    auto& tag = dynamic_cast<TPulsarTag&>(GetTag());
    try {
        // The text is converted to the tag's own type before the assignment: for a varSingle tag
        // "2.5" becomes a single, while "abc" throws and FCorrectValue is not touched.
        tag.FCorrectValue = VarAsType(TVariant(CorrectValueEdit->text().toStdString()), tag.GetVarType());
    } catch (...) {
        // The correction keeps its value.
        MarkInvalid(*CorrectValueEdit, ExceptionMessage(std::current_exception()));
    }
}

TModbusPulsarTagForm::TModbusPulsarTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, PulsarPolicy()) {
    setObjectName("ModbusPulsarTagForm");
}

TVKT7TagForm::TVKT7TagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, VKT7Policy()) {
    setObjectName("VKT7TagForm");
    // A binding changes the tag's type and access, which the MQTT page shows.
    connect(ParamsBox, &QComboBox::activated, this, [this] { RefillMQTTPanel(); });
    connect(GroupsBox, &QComboBox::activated, this, [this] { RefillMQTTPanel(); });
}

TBetarTagForm::TBetarTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, BetarPolicy()) {
    setObjectName("BetarTagForm");
    // Neither a group nor an access choice: the group is the first, the access the parameter's.
    SettingsRows().setRowVisible(GroupsBox, false);
    SettingsRows().setRowVisible(AccessBox, false);
}

// Does the whole showing itself without calling the base: one group, its parameters, the binding,
// then the periods and check boxes.
void TBetarTagForm::ShowSettings() {
    // The blockers last until the function returns, so none of the filling below is taken for a
    // user's edit.
    const QSignalBlocker blockers[] = {QSignalBlocker(GroupsBox),         QSignalBlocker(ParamsBox),
                                       QSignalBlocker(DescrMemo),         QSignalBlocker(TagNameEdit),
                                       QSignalBlocker(PeriodEdit),        QSignalBlocker(ResPeriodEdit),
                                       QSignalBlocker(OPCUpdateCheckBox), QSignalBlocker(PollOnceCheckBox)};
    const ICatalogue& catalogue = GetCatalogue();
    TTag& tag = GetTag();
    GroupsBox->clear();
    const std::vector<std::string> groups = catalogue.GetGroups();
    if (!groups.empty()) GroupsBox->addItem(Q(groups.front()));
    GroupsBox->setCurrentIndex(GroupsBox->count() > 0 ? 0 : -1);
    FillParamsBox();

    // An unbound tag takes the catalogue's first parameter and its description. With an empty
    // catalogue param stays empty and the tag is not touched.
    std::optional<std::size_t> param = catalogue.FindParam(tag);
    if (!param) {
        param = catalogue.GetFirstParam();
        if (param) tag.SetDescription(catalogue.GetDescription(*param));
    }
    // The items carry the parameter's index as qulonglong, so the search value is given the same
    // type. A parameter of another group is not in the list and gives -1.
    const int item = param ? ParamsBox->findData(QVariant::fromValue<qulonglong>(*param)) : -1;
    ParamsBox->setCurrentIndex(item);
    if (item >= 0) {
        // Called directly because setting the index from code does not emit activated. This is
        // what binds the tag at every showing.
        ParamsBoxChange();
    } else {
        // No parameter, or one outside the list: nothing is chosen and the tag stays as it was.
        ParamsBox->setToolTip(QString());
        TagNameEdit->setText(Q(tag.GetName()));
        OnChangeTagName(*TagNameEdit);
        DescrMemo->setPlainText(Q(tag.GetDescription()));
    }

    PeriodEdit->setText(QString::number(tag.GetPeriod(0)));
    ResPeriodEdit->setText(QString::number(tag.GetPeriod(1)));
    // The edits' handlers are blocked, so old marks are cleared by hand.
    MarkValid(*PeriodEdit);
    MarkValid(*ResPeriodEdit);
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(tag.FPollOnce);
    EnablePeriodBoxes();
}

TSuperFlo21TagForm::TSuperFlo21TagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, SuperFloPolicy()) {
    setObjectName("SuperFlo21TagForm");
    SettingsRows().setRowVisible(AccessBox, false);
}

// The function-local static runs the lambda on the first call only; the returned true merely gives
// it a value.
void RegisterHeatMeterForms() {
    static const bool registered = [] {
        // These three types share both forms; the other types each have a pair of their own.
        for (TDeviceType type : {dtPulsarV4, dtSANEXT, dtPulsarWC}) {
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TPulsarDeviceForm>());
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TPulsarTagForm>());
        }
        TDeviceForm::AddFormCreator(dtPulsarModbusCounter,
                                    TDeviceForm::FormCreator<TPulsarModbusDeviceForm>());
        TTagForm::AddFormCreator(dtPulsarModbusCounter, TTagForm::FormCreator<TModbusPulsarTagForm>());
        TDeviceForm::AddFormCreator(dtVKT7, TDeviceForm::FormCreator<TVKT7DeviceForm>());
        TTagForm::AddFormCreator(dtVKT7, TTagForm::FormCreator<TVKT7TagForm>());
        TDeviceForm::AddFormCreator(dtBetarWater, TDeviceForm::FormCreator<TBetarDeviceForm>());
        TTagForm::AddFormCreator(dtBetarWater, TTagForm::FormCreator<TBetarTagForm>());
        TDeviceForm::AddFormCreator(dtSuperFlo21B, TDeviceForm::FormCreator<TSuperFlo21DeviceForm>());
        TTagForm::AddFormCreator(dtSuperFlo21B, TTagForm::FormCreator<TSuperFlo21TagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
