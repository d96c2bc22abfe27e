/*
 * Defines the SpBus device form, a table form with a caption per device type, and the tag form
 * that binds a tag to a channel kind, channel number, parameter and index. The boxes of the tag
 * form depend on each other: a new kind refills the number and parameter boxes, a new parameter
 * refills the index box, and the new binding goes to the tag at once. FKinds and FParams run
 * parallel to the items of their boxes and must be refilled with them. FEventsOff silences the
 * handlers while code fills the controls.
 */
#include "ui/forms/SpBusFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "drivers/heat/SPbusDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/DeviceFormTables.h"
#include "ui/forms/OmniSpBusTables.h"
#include "ui/forms/TagFormParts.h"

namespace orvik {

using forms::Q;
using tagparts::AddField;
using tagparts::Named;
using tagparts::TQuiet;

namespace {
void Fill(QComboBox& box, const std::vector<TSpBusListItem>& items) {
    for (const TSpBusListItem& item : items) box.addItem(Q(item.first));
}

// An item of the box, or none for an index the box does not hold.
void Select(QComboBox& box, int index) {
    box.setCurrentIndex(index >= 0 && index < box.count() ? index : -1);
}
}  // namespace

// ---- device ----

TSpBusDeviceForm::TSpBusDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SpBusDeviceFormTable()) {}

void TSpBusDeviceForm::PrimaryInit(TDeviceType type) {
    // The base sets the caption of the shared table, so the caption of the device type must be set
    // after it.
    TTableDeviceForm::PrimaryInit(type);
    setWindowTitle(Q(SpBusDeviceCaption(type)));
}

// ---- tag ----

TSpParamTagForm::TSpParamTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTagForm(owner, device, newTag) {
    setObjectName("SpParamTagForm");
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsSheet = tagparts::AddPage(*PageControl1, "SettingsSheet", TagFormPartsTexts::SettingsPage);
    MQTTSheet = tagparts::AddPage(*PageControl1, "MQTTSheet", TagFormPartsTexts::MQTTPage);

    QWidget* sheet = SettingsSheet;
    TagNameEdit = Named<QLineEdit>(sheet, "TagNameEdit");
    SpChannelTypeBox = Named<QComboBox>(sheet, "SpChannelTypeBox");
    SpChNumBox = Named<QComboBox>(sheet, "SpChNumBox");
    SpParamBox = Named<QComboBox>(sheet, "SpParamBox");
    IndexBox = Named<QComboBox>(sheet, "IndexBox");
    DescrMemo = Named<QPlainTextEdit>(sheet, "DescrMemo");
    DescrMemo->setMaximumHeight(80);
    PeriodEdit = Named<QLineEdit>(sheet, "PeriodEdit");
    ResPeriodEdit = Named<QLineEdit>(sheet, "ResPeriodEdit");
    OPCUpdateCheckBox = tagparts::MakeOPCUpdateBox(sheet);
    PollOnceCheckBox = tagparts::MakePollOnceBox(sheet);
    // Long parameter texts scroll in the list instead of widening the form.
    for (QComboBox* box : {SpParamBox, IndexBox}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(40);
    }

    auto* grid = new QGridLayout(sheet);
    AddField(*grid, 0, 0, TagFormPartsTexts::Name, TagNameEdit, 2);
    AddField(*grid, 2, 0, SpBusFormTexts::ChannelType, SpChannelTypeBox);
    SpChNumLabel = AddField(*grid, 2, 1, SpBusFormTexts::ChannelNumber, SpChNumBox);
    SpChNumLabel->setObjectName("SpChNumLabel");
    AddField(*grid, 4, 0, SpBusFormTexts::Param, SpParamBox, 2);
    AddField(*grid, 6, 0, SpBusFormTexts::ParamIndex, IndexBox, 2);
    AddField(*grid, 8, 0, SpBusFormTexts::Description, DescrMemo, 2);
    AddField(*grid, 10, 0, TagFormPartsTexts::Period, PeriodEdit);
    AddField(*grid, 10, 1, DeviceFormTablesTexts::ResPeriod, ResPeriodEdit);
    grid->addWidget(OPCUpdateCheckBox, 12, 0, 1, 2);
    grid->addWidget(PollOnceCheckBox, 13, 0, 1, 2);
    grid->setRowStretch(14, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] {
        if (!FEventsOff) OnChangeTagName(*TagNameEdit);
    });
    // The activated signal comes only from a user's choice, not from setCurrentIndex, so filling
    // these boxes in code does not by itself reach the handlers.
    connect(SpChannelTypeBox, &QComboBox::activated, this, &TSpParamTagForm::SpChannelTypeBoxChange);
    connect(SpChNumBox, &QComboBox::activated, this, &TSpParamTagForm::SpChNumBoxChange);
    connect(SpParamBox, &QComboBox::activated, this, &TSpParamTagForm::SpParamBoxChange);
    connect(IndexBox, &QComboBox::activated, this, &TSpParamTagForm::IndexBoxChange);
    connect(DescrMemo, &QPlainTextEdit::textChanged, this, [this] {
        if (!FEventsOff) Tag().SetDescription(DescrMemo->toPlainText().toStdString());
    });
    connect(PeriodEdit, &QLineEdit::textChanged, this, [this] {
        if (!FEventsOff) tagparts::StorePeriod(*PeriodEdit, Tag(), 0);
    });
    connect(ResPeriodEdit, &QLineEdit::textChanged, this, [this] {
        if (!FEventsOff) tagparts::StorePeriod(*ResPeriodEdit, Tag(), 1);
    });
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FEventsOff) Tag().FUpdateWithoutChanges = checked;
    });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (FEventsOff) return;
        Tag().FPollOnce = checked;
        EnablePeriodBoxes();
    });
}

void TSpParamTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSpBusParamTag>());
}

TSpBusParamTag& TSpParamTagForm::Tag() const {
    return static_cast<TSpBusParamTag&>(GetTag());
}

const TSpBusDevice& TSpParamTagForm::Device() const {
    // A device of another class makes this reference cast throw std::bad_cast.
    return dynamic_cast<const TSpBusDevice&>(GetDevice());
}

// Item i of the box stands for FParams[i]; no selection, index -1, gives null, which callers take
// as nothing to bind.
const TSpBusParam* TSpParamTagForm::SelectedParam() const {
    const int item = SpParamBox->currentIndex();
    return item >= 0 && item < static_cast<int>(FParams.size()) ? FParams[static_cast<std::size_t>(item)]
                                                                : nullptr;
}

void TSpParamTagForm::ShowSettings() {
    const TQuiet off(FEventsOff);
    TSpBusParamTag& tag = Tag();
    TagNameEdit->setText(Q(tag.GetName()));
    SpChannelTypeBox->clear();
    FKinds.clear();
    // The index of the tag's kind is the size of FKinds before the push: a match on the third kind
    // gives 2. A kind the device does not list leaves -1 and the box without a selection.
    int shown = -1;
    for (const TSpChannelKind& kind : Device().GetChannelsList()) {
        if (kind.Type == tag.FChannelType) shown = static_cast<int>(FKinds.size());
        SpChannelTypeBox->addItem(Q(kind.Name));
        FKinds.push_back(kind.Type);
    }
    SpChannelTypeBox->setCurrentIndex(shown);
    FillChannelNumberBox(tag.FChannelType);
    // Channels count from 1 and items from 0, so channel 3 selects item 2; channel 0 gives -1 and
    // selects nothing.
    Select(*SpChNumBox, tag.FChannel - 1);
    ShowParamBoxes();
    OnTagParamChange();
    PeriodEdit->setText(QString::number(tag.GetPeriod(0)));
    ResPeriodEdit->setText(QString::number(tag.GetPeriod(1)));
    MarkValid(*PeriodEdit);
    MarkValid(*ResPeriodEdit);
    DescrMemo->setPlainText(Q(tag.GetDescription()));
    OPCUpdateCheckBox->setChecked(tag.FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(tag.FPollOnce);
    EnablePeriodBoxes();
}

// Showing can change the tag: when the device's list for the kind lacks the tag's parameter, the
// tag takes the first one in the list. With an empty list the tag is left alone.
void TSpParamTagForm::ShowParamBoxes() {
    TSpBusParamTag& tag = Tag();
    FillSpParamBox(tag.FChannelType);
    int found = -1;
    for (std::size_t i = 0; i < FParams.size() && found < 0; ++i)
        if (FParams[i]->Param == tag.FParam) found = static_cast<int>(i);
    if (found >= 0)
        SpParamBox->setCurrentIndex(found);
    else if (!FParams.empty())
        tag.FParam = FParams.front()->Param;
    // FillSpParamBox filled the index box for the first parameter; it is filled again for the one
    // now selected. A stored index outside the list shows no item and stays in the tag.
    FillIndexBox();
    Select(*IndexBox, tag.FParamIndex);
}

void TSpParamTagForm::EnablePeriodBoxes() {
    tagparts::EnablePeriods(*PeriodEdit, *ResPeriodEdit, !PollOnceCheckBox->isChecked() && !GetReadOnly());
}

// Items are the numbers 1 to count, and a kind with no numbered channels hides the box and its
// label. FShownKind remembers which kind the box numbers, which can differ from the tag's kind
// while a kind without parameters is on show.
void TSpParamTagForm::FillChannelNumberBox(TSpChannelType kind) {
    SpChNumBox->clear();
    const int count = Device().GetChannelsCount(kind);
    for (int i = 1; i <= count; ++i) SpChNumBox->addItem(QString::number(i));
    SpChNumBox->setVisible(count > 0);
    SpChNumLabel->setVisible(count > 0);
    if (count > 0) SpChNumBox->setCurrentIndex(0);
    FShownKind = kind;
}

// A kind without numbered channels gives 0; otherwise item 2 gives channel 3.
int TSpParamTagForm::GetChannelNumber() const {
    return SpChNumBox->count() > 0 ? SpChNumBox->currentIndex() + 1 : 0;
}

void TSpParamTagForm::FillSpParamBox(TSpChannelType kind) {
    SpParamBox->clear();
    IndexBox->clear();
    FParams.clear();
    // FParams keeps the pointers after this local list is gone, so the entries must not belong to
    // the list. It is filled before FillIndexBox, which looks up the selected parameter in it.
    const std::vector<TSpBusListItem> params = Device().GetParamsList(kind);
    for (const TSpBusListItem& item : params) FParams.push_back(item.second);
    Fill(*SpParamBox, params);
    if (!FParams.empty()) SpParamBox->setCurrentIndex(0);
    FillIndexBox();
}

// A parameter without subparameters leaves the box empty and disabled, with a current index of -1;
// callers that store the index then put -1 in the tag.
void TSpParamTagForm::FillIndexBox() {
    IndexBox->clear();
    IndexBox->setEnabled(false);
    const TSpBusParam* param = SelectedParam();
    if (!param) return;
    Fill(*IndexBox, Device().GetSubParamsList(param->Param));
    if (IndexBox->count() == 0) return;
    IndexBox->setEnabled(!GetReadOnly());
    IndexBox->setCurrentIndex(0);
}

// Example: the tag has kind A and the user picks B, which has no parameters. The boxes show B, the
// tag stays with A and FShownKind is B. Picking A again finds the tag's kind equal but FShownKind
// different, so the boxes are rebuilt from the tag.
void TSpParamTagForm::SetChannelNumControl() {
    const int item = SpChannelTypeBox->currentIndex();
    if (item < 0 || item >= static_cast<int>(FKinds.size())) return;
    const TSpChannelType kind = FKinds[static_cast<std::size_t>(item)];
    TSpBusParamTag& tag = Tag();
    if (kind == tag.FChannelType) {
        if (FShownKind == kind) return;
        // Back from a kind without parameters: the boxes show the binding the tag kept.
        FillChannelNumberBox(kind);
        Select(*SpChNumBox, tag.FChannel - 1);
        ShowParamBoxes();
        return;
    }
    FillChannelNumberBox(kind);
    FillSpParamBox(kind);
    // A kind without parameters has nothing to bind to: the tag keeps its binding.
    const TSpBusParam* param = SelectedParam();
    if (!param) return;
    tag.FChannelType = kind;
    tag.FChannel = GetChannelNumber();
    tag.FParam = param->Param;
    tag.FParamIndex = IndexBox->currentIndex();
    OnTagParamChange();
}

void TSpParamTagForm::OnTagParamChange() {
    const TSpBusParam* entry = SpBusTagEntry(Device(), Tag());
    // A stored element the catalogue does not know: the tag stays as it is.
    if (!entry) return;
    Tag().SetVarType(entry->vType);
    // A new tag takes the entry's name at each change of binding, over a name typed before; an
    // existing tag keeps its own.
    if (GetNewTag()) {
        {
            // The signal is blocked and the handler's work called directly, so the name is
            // processed once whether or not FEventsOff is set; IndexBoxChange arrives here with it
            // clear.
            const QSignalBlocker quiet(TagNameEdit);
            TagNameEdit->setText(Q(entry->Name));
        }
        OnChangeTagName(*TagNameEdit);
    }
    RefillMQTTPanel();
}

void TSpParamTagForm::SpChannelTypeBoxChange() {
    if (FEventsOff) return;
    const TQuiet off(FEventsOff);
    SetChannelNumControl();
}

void TSpParamTagForm::SpChNumBoxChange(int item) {
    // Only while the box numbers the channels of the tag's own kind.
    if (FEventsOff || item < 0 || FShownKind != Tag().FChannelType) return;
    Tag().FChannel = item + 1;
}

void TSpParamTagForm::SpParamBoxChange() {
    if (FEventsOff) return;
    const TSpBusParam* param = SelectedParam();
    // Picking the same parameter again returns early, which keeps the index the tag already has.
    if (!param || param->Param == Tag().FParam) return;
    const TQuiet off(FEventsOff);
    Tag().FParam = param->Param;
    FillIndexBox();
    Tag().FParamIndex = IndexBox->currentIndex();
    OnTagParamChange();
}

void TSpParamTagForm::IndexBoxChange(int item) {
    if (FEventsOff || item < 0) return;
    Tag().FParamIndex = item;
    OnTagParamChange();
}

void TSpParamTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
}

void RegisterSpBusForms() {
    // One pass over SpBusDeviceTypes registers both forms for each type, and the local static
    // keeps it to a single run.
    static const bool registered = [] {
        for (TDeviceType type : SpBusDeviceTypes) {
            TDeviceForm::AddFormCreator(type, TDeviceForm::FormCreator<TSpBusDeviceForm>());
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TSpParamTagForm>());
        }
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
