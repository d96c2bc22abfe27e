/*
 * Provides the SPbus device dialog and a tag dialog in which four linked boxes pick a channel
 * kind, channel number, parameter and element. FKinds, FParams and FElements run parallel to the
 * box items and turn a chosen index into a catalogue value. Opening fills the boxes from the tag;
 * afterwards each choice is written straight into the tag, and OnTagParamChange brings type, name
 * and MQTT panel into line. RegisterSpBusForms ties both dialogs to the device types and has to
 * run before they can be created by type.
 */
#include "ui/forms/flow/SpBusFormsUnit.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "drivers/heat/SPbusDevice.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/DeviceFormTables.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/common/TagFormParts.h"
#include "ui/forms/flow/OmniSpBusTables.h"

namespace orvik {

using forms::Q;

namespace {
void Fill(QComboBox& box, const std::vector<TSpBusListItem>& items) {
    for (const TSpBusListItem& item : items) box.addItem(Q(item.first));
}

// An item of the box, or none for an index the box does not hold.
void Select(QComboBox& box, int index) {
    // Index -1 clears the selection, so a stored channel beyond the box's range shows as blank
    // rather than as some other channel.
    box.setCurrentIndex(index >= 0 && index < box.count() ? index : -1);
}
}  // namespace

// ---- device ----

TSpBusDeviceForm::TSpBusDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SpBusDeviceFormTable()) {}

// The title is set after the base call, so the model's caption wins over the one caption held by
// the shared table.
void TSpBusDeviceForm::PrimaryInit(TDeviceType type) {
    TTableDeviceForm::PrimaryInit(type);
    setWindowTitle(Q(SpBusDeviceCaption(type)));
}

// ---- tag ----

const TTagFormTable& SpParamTagFormTable() {
    static const TTagFormTable table = [] {
        using namespace TagFormPartsTexts;
        const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Caption = TagFormTexts::Caption;
        t.Pages = {{page, SettingsPage}, {"MQTTSheet", MQTTPage, true}};
        TTagFieldRow description = TagRows::Description(page, SpBusFormTexts::Description, "DescrMemo");
        // The memo kind is what makes the constructor's lookup of "DescrMemo" as a QPlainTextEdit
        // succeed; that lookup is not checked for null.
        description.Kind = TFieldKind::fkMemo;
        t.Fields = {TagRows::Name(page, Name),
                    std::move(description),
                    tagparts::PeriodRow(page, "PeriodEdit", Period, "period"),
                    tagparts::PeriodRow(page, "ResPeriodEdit", DeviceFormTablesTexts::ResPeriod, "rperiod"),
                    TagRows::OPCUpdate(page, OPCUpdate, OPCUpdateHint),
                    TagRows::PollOnce(page, PollOnce, PollOnceHint)};
        return t;
    }();
    return table;
}

TSpParamTagForm::TSpParamTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, SpParamTagFormTable(), "PageControl1") {
    setObjectName("SpParamTagForm");
    auto combo = [](const char* name) {
        auto* box = new QComboBox;
        box->setObjectName(name);
        return box;
    };
    SpChannelTypeBox = combo("SpChannelTypeBox");
    SpChNumBox = combo("SpChNumBox");
    SpParamBox = combo("SpParamBox");
    IndexBox = combo("IndexBox");
    // Long parameter texts scroll in the list instead of widening the form.
    for (QComboBox* box : {SpParamBox, IndexBox}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(40);
    }
    // The catalogue entry, below the name.
    QWidget& page = *FindContainer("SettingsSheet");
    // Row 0 is the name, so the boxes take rows 1 to 4, inserted in ascending order to push the
    // description down. Index 1 of FLabels must remain the channel number label, because
    // FillChannelNumberBox hides it by that index.
    FLabels = {tagparts::InsertRow(page, 1, SpBusFormTexts::ChannelType, SpChannelTypeBox),
               tagparts::InsertRow(page, 2, SpBusFormTexts::ChannelNumber, SpChNumBox),
               tagparts::InsertRow(page, 3, SpBusFormTexts::Param, SpParamBox),
               tagparts::InsertRow(page, 4, SpBusFormTexts::ParamIndex, IndexBox)};
    FLabels[1]->setObjectName("SpChNumLabel");
    page.findChild<QPlainTextEdit*>("DescrMemo")->setMaximumHeight(80);
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));

    // QComboBox emits activated only when the user picks an item, also when it is the current one.
    // Filling the boxes from code thus does not run these handlers, but they must cope with a
    // repeated choice.
    connect(SpChannelTypeBox, &QComboBox::activated, this, &TSpParamTagForm::SpChannelTypeBoxChange);
    connect(SpChNumBox, &QComboBox::activated, this, &TSpParamTagForm::SpChNumBoxChange);
    connect(SpParamBox, &QComboBox::activated, this, &TSpParamTagForm::SpParamBoxChange);
    connect(IndexBox, &QComboBox::activated, this, &TSpParamTagForm::IndexBoxChange);
}

void TSpParamTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSpBusParamTag>());
}

// The unchecked cast relies on the form holding a TSpBusParamTag, which is also what PrimaryInit
// creates.
TSpBusParamTag& TSpParamTagForm::Tag() const {
    return static_cast<TSpBusParamTag&>(GetTag());
}

const TSpBusDevice& TSpParamTagForm::Device() const {
    return dynamic_cast<const TSpBusDevice&>(GetDevice());
}

// Valid as long as FParams and SpParamBox are filled together; gives null when nothing is
// selected.
const TSpBusParam* TSpParamTagForm::SelectedParam() const {
    const int item = SpParamBox->currentIndex();
    return item >= 0 && item < static_cast<int>(FParams.size()) ? FParams[static_cast<std::size_t>(item)]
                                                                : nullptr;
}

// Fills from the outside in, as each box's content depends on the one before: kinds, channel
// numbers, parameters, elements. A kind the device does not list leaves the first box blank.
// Channels count from 1 and items from 0, so channel 3 selects item 2.
void TSpParamTagForm::ShowSettings() {
    const forms::TQuietFill quiet{SpChannelTypeBox, SpChNumBox, SpParamBox, IndexBox};
    TSpBusParamTag& tag = Tag();
    SpChannelTypeBox->clear();
    FKinds.clear();
    int shown = -1;
    for (const TSpChannelKind& kind : Device().GetChannelsList()) {
        if (kind.Type == tag.FChannelType) shown = static_cast<int>(FKinds.size());
        SpChannelTypeBox->addItem(Q(kind.Name));
        FKinds.push_back(kind.Type);
    }
    SpChannelTypeBox->setCurrentIndex(shown);
    FillChannelNumberBox(tag.FChannelType);
    Select(*SpChNumBox, tag.FChannel - 1);
    ShowParamBoxes();
    TTableTagForm::ShowSettings();
    OnTagParamChange();
}

// Shows the tag's parameter and element. FillSpParamBox has already selected the first parameter;
// if the tag's own is not in the list, that first one is written into the tag, so merely showing
// can change it. The elements are refilled because the selected parameter may have moved since.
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
    FillIndexBox();
    SelectElement(tag.FParamIndex);
}

// A kind with no numbered channels hides both the box and its label, and GetChannelNumber then
// returns 0. FShownKind records whose numbers are on display, which can differ from the tag's
// kind.
void TSpParamTagForm::FillChannelNumberBox(TSpChannelType kind) {
    SpChNumBox->clear();
    const int count = Device().GetChannelsCount(kind);
    for (int i = 1; i <= count; ++i) SpChNumBox->addItem(QString::number(i));
    SpChNumBox->setVisible(count > 0);
    FLabels[1]->setVisible(count > 0);
    if (count > 0) SpChNumBox->setCurrentIndex(0);
    FShownKind = kind;
}

int TSpParamTagForm::GetChannelNumber() const {
    return SpChNumBox->count() > 0 ? SpChNumBox->currentIndex() + 1 : 0;
}

void TSpParamTagForm::FillSpParamBox(TSpChannelType kind) {
    SpParamBox->clear();
    IndexBox->clear();
    FParams.clear();
    const std::vector<TSpBusListItem> params = Device().GetParamsList(kind);
    // The pointers outlive the local list, so the catalogue entries must stay alive while the form
    // uses them. Keeping the order of params makes item i of the box stand for FParams[i].
    for (const TSpBusListItem& item : params) FParams.push_back(item.second);
    Fill(*SpParamBox, params);
    if (!FParams.empty()) SpParamBox->setCurrentIndex(0);
    FillIndexBox();
}

void TSpParamTagForm::FillIndexBox() {
    IndexBox->clear();
    // Disabled up front so that both early returns, no parameter and no elements, leave the box
    // locked.
    IndexBox->setEnabled(false);
    FElements.clear();
    const TSpBusParam* param = SelectedParam();
    if (!param) return;
    const std::vector<TSpBusListItem> elements = Device().GetSubParamsList(param->Param);
    for (const TSpBusListItem& item : elements) FElements.push_back(item.second);
    Fill(*IndexBox, elements);
    if (IndexBox->count() == 0) return;
    IndexBox->setEnabled(!GetReadOnly());
    IndexBox->setCurrentIndex(0);
}

// Translates a box position into the catalogue's element number, which need not be equal. With no
// element selected it gives -1, the value SpBusTagEntry takes as the whole parameter.
int TSpParamTagForm::ElementIndexOfItem(int item) const {
    return item >= 0 && item < static_cast<int>(FElements.size())
               ? FElements[static_cast<std::size_t>(item)]->ParamIndex
               : -1;
}

// An index without a matching element clears the selection and leaves the tag alone; this is also
// the usual picture for a binding to a whole parameter.
void TSpParamTagForm::SelectElement(int index) {
    int item = -1;
    for (std::size_t i = 0; i < FElements.size() && item < 0; ++i)
        if (FElements[i]->ParamIndex == index) item = static_cast<int>(i);
    IndexBox->setCurrentIndex(item);
}

void TSpParamTagForm::SetChannelNumControl() {
    const int item = SpChannelTypeBox->currentIndex();
    if (item < 0 || item >= static_cast<int>(FKinds.size())) return;
    const TSpChannelType kind = FKinds[static_cast<std::size_t>(item)];
    TSpBusParamTag& tag = Tag();
    if (kind == tag.FChannelType) {
        // Picking the kind already shown must change nothing, or the channel and parameter would
        // jump back to their first entries.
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
    // Kind, channel, parameter and element are replaced together, so the tag does not mix old and
    // new parts. The refilled boxes stand at their first items: channel 1, or 0 where the kind has
    // no numbered channels.
    tag.FChannelType = kind;
    tag.FChannel = GetChannelNumber();
    tag.FParam = param->Param;
    tag.FParamIndex = ElementIndexOfItem(IndexBox->currentIndex());
    OnTagParamChange();
}

// Called after the binding changes and at the end of ShowSettings. The value type follows the
// catalogue entry; a new tag also takes the entry's name, replacing what the name edit held, while
// an existing tag keeps its own.
void TSpParamTagForm::OnTagParamChange() {
    const TSpBusParam* entry = SpBusTagEntry(Device(), Tag());
    // A stored element the catalogue does not know: the tag stays as it is.
    if (!entry) return;
    Tag().SetVarType(entry->vType);
    if (GetNewTag()) {
        auto* name = findChild<QLineEdit*>(NameEditName);
        {
            const forms::TQuietFill quiet{name};
            name->setText(Q(entry->Name));
        }
        // Called by hand, once the quiet scope has closed, so the new name is processed
        // explicitly.
        OnChangeTagName(*name);
    }
    RefillMQTTPanel();
}

void TSpParamTagForm::SpChannelTypeBoxChange() {
    const forms::TQuietFill quiet{SpChannelTypeBox, SpChNumBox, SpParamBox, IndexBox};
    SetChannelNumControl();
}

void TSpParamTagForm::SpChNumBoxChange(int item) {
    // Only while the box numbers the channels of the tag's own kind.
    if (item < 0 || FShownKind != Tag().FChannelType) return;
    // Item 0 is channel 1.
    Tag().FChannel = item + 1;
}

void TSpParamTagForm::SpParamBoxChange() {
    const TSpBusParam* param = SelectedParam();
    // Choosing the same parameter again stops here; going on would reset the tag to the first
    // element.
    if (!param || param->Param == Tag().FParam) return;
    const forms::TQuietFill quiet{SpChannelTypeBox, SpChNumBox, SpParamBox, IndexBox};
    Tag().FParam = param->Param;
    FillIndexBox();
    Tag().FParamIndex = ElementIndexOfItem(IndexBox->currentIndex());
    OnTagParamChange();
}

void TSpParamTagForm::IndexBoxChange(int item) {
    if (item < 0) return;
    Tag().FParamIndex = ElementIndexOfItem(item);
    OnTagParamChange();
}

// The element box is treated apart: it is enabled only when it holds items, the same condition
// FillIndexBox applies on each refill.
void TSpParamTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    for (QWidget* control : {SpChannelTypeBox, SpChNumBox, SpParamBox}) control->setEnabled(!readOnly);
    for (QLabel* label : FLabels) label->setEnabled(!readOnly);
    IndexBox->setEnabled(!readOnly && IndexBox->count() > 0);
}

void RegisterSpBusForms() {
    // The static initialiser runs on the first call only, so repeated calls do not register the
    // creators again.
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
