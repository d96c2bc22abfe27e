/*
 * Runs the tag dialog in which picking a group and then a parameter binds a working tag to that
 * parameter. A policy is turned into a table of pages and rows, the base form builds its panel
 * from that table, and Build puts the two combos above the rows. ShowSettings fills the combos
 * from the tag; later a user's choice runs from GroupsBoxChange or ParamsBoxChange through Apply,
 * which changes the tag, to ShowBinding, which shows the result. The catalogue must exist before
 * Build and must release the working tag before the form goes. The kinds' forms differ only in
 * their policies and object names.
 */
#include "ui/forms/common/CatalogueTagFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "foundation/Exceptions.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TagFormParts.h"

namespace orvik {

using forms::Q;

namespace {
constexpr const char* CatalogueSettingsPage = "SettingsSheet";

QLabel* NamedLabel(const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

// The parameter the working tag is bound to is writable in its device's catalogue.
bool CatalogueParamWritable(const TTag& tag) {
    // Every lookup may come to nothing: an owner that is no TDevice, a device without a catalogue,
    // or a tag whose parameter is not found. Each of these ends as an empty param, so the answer
    // is false and the access combo stays locked.
    auto* device = dynamic_cast<TDevice*>(tag.GetOwner());
    const std::unique_ptr<ICatalogue> catalogue = device ? MakeCatalogue(*device) : nullptr;
    const std::optional<std::size_t> param = catalogue ? catalogue->FindParam(tag) : std::nullopt;
    return param && catalogue->GetWritable(*param);
}
}  // namespace

TTagFormTable MakeCatalogueTagFormTable(const TCatalogueTagPolicy& policy) {
    using namespace CatalogueTagFormTexts;
    TTagFormTable t;
    t.Caption = TagFormTexts::Caption;
    t.Pages = {{CatalogueSettingsPage, SettingsPage}};
    // Page order is tab order: with ScalePage set the tabs are settings, scale, MQTT; without it,
    // settings and MQTT.
    if (policy.ScalePage) t.Pages.push_back({"ScaleSheet", ScalePage, false, true});
    t.Pages.push_back({"MQTTSheet", MQTTPage, true});
    const char* page = CatalogueSettingsPage;
    TTagFieldRow access = TagRows::Access(page, "AccessBox", Access);
    // The fallback asks the catalogue about the tag as it is bound at that moment, so the combo
    // locks or frees itself when another parameter is applied and the states are refreshed.
    access.Enabled = policy.AccessEditable ? policy.AccessEditable : &CatalogueParamWritable;
    if (!policy.AccessRow) access.Visible = [](const TTag&) { return false; };
    TTagFieldRow description = TagRows::Description(page, CatalogueTagFormTexts::Description, "DescrMemo");
    // Build looks this control up as a QPlainTextEdit named DescrMemo, so the kind and the name
    // here have to agree with that lookup.
    description.Kind = TFieldKind::fkMemo;
    t.Fields = {std::move(access),
                std::move(description),
                TagRows::Name(page, CatalogueTagFormTexts::Name),
                tagparts::PeriodRow(page, "PeriodEdit", Period, "period"),
                tagparts::PeriodRow(page, "ResPeriodEdit", ResPeriod, "rperiod"),
                TagRows::OPCUpdate(page, OPCUpdate, OPCUpdateHint),
                TagRows::PollOnce(page, PollOnce, PollOnceHint)};
    return t;
}

// Bases are constructed in the order the class declares them, so Rows is complete before
// TTableTagForm receives it. Swapping the two bases would hand over a table that is not built yet.
TCatalogueTagForm::TCatalogueTagForm(QWidget* owner, TDevice& device, bool newTag,
                                     const TCatalogueTagPolicy& policy)
    : TCatalogueTagFormRows(policy),
      TTableTagForm(owner, device, newTag, Rows, "PageControl1"),
      FPolicy(policy),
      FCatalogue(MakeCatalogue(device)) {
    // Thrown before any control is made. The destructor of a form whose constructor threw does not
    // run, so the other methods and the destructor can use FCatalogue without a null check.
    if (!FCatalogue)
        throw Exception::Fmt(CatalogueTagFormTexts::NoCatalogue,
                             DeviceTypeForMessage(device.GetDeviceType()));
    setObjectName("CatalogueTagForm");
    Build();
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex.
    // Filling the combos from code therefore does not bind the tag again.
    connect(GroupsBox, &QComboBox::activated, this, [this] { GroupsBoxChange(); });
    connect(ParamsBox, &QComboBox::activated, this, [this] { ParamsBoxChange(); });
}

// FWorking is null when PrimaryInit never ran, and then there is nothing to release. The body runs
// before FCatalogue is destroyed, so the call still has its catalogue.
TCatalogueTagForm::~TCatalogueTagForm() {
    // The binding may have recorded the working tag in lists that outlive this form.
    if (FWorking) FCatalogue->Release(*FWorking);
}

// The new combos and labels have no parent at first; inserting them into the page's form layout
// gives them the page as parent, which then owns them.
void TCatalogueTagForm::Build() {
    GroupsBox = new QComboBox;
    GroupsBox->setObjectName(FPolicy.GroupsBoxName);
    ParamsBox = new QComboBox;
    ParamsBox->setObjectName("ParamsBox");
    // Parameter texts can be long: the combos take the room there is rather than their longest item.
    for (QComboBox* combo : {GroupsBox, ParamsBox})
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ParamsBox->setMinimumContentsLength(40);
    QLabel* groupsLabel = NamedLabel(FPolicy.GroupsLabelName, FPolicy.GroupsCaption, GroupsBox);
    QLabel* paramsLabel = NamedLabel("Label3", CatalogueTagFormTexts::Param, ParamsBox);
    // The chosen parameter heads the page, above the rows it fills.
    QWidget* page = FindContainer(CatalogueSettingsPage);
    auto* rows = static_cast<QFormLayout*>(page->layout());
    // The two inserted rows push the table's rows down by two, so the first table row is at layout
    // row 2.
    rows->insertRow(0, groupsLabel, GroupsBox);
    rows->insertRow(1, paramsLabel, ParamsBox);
    // The rows keep together at the top of a page the other pages make taller.
    rows->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The controls are found by object name. Each name must match the one given in
    // MakeCatalogueTagFormTable, because findChild returns null for a name it does not find.
    AccessBox = page->findChild<QComboBox*>("AccessBox");
    DescrMemo = page->findChild<QPlainTextEdit*>("DescrMemo");
    TagNameEdit = page->findChild<QLineEdit*>(NameEditName);
    PeriodEdit = page->findChild<QLineEdit*>("PeriodEdit");
    ResPeriodEdit = page->findChild<QLineEdit*>("ResPeriodEdit");
    OPCUpdateCheckBox = page->findChild<QCheckBox*>("OPCUpdateCheckBox");
    PollOnceCheckBox = page->findChild<QCheckBox*>("PollOnceCheckBox");
    // Tab leaves the memo for the next control instead of typing a tab character into the
    // description.
    DescrMemo->setTabChangesFocus(true);
    // Four text lines: a line spacing of 15 pixels gives a height of 60.
    DescrMemo->setFixedHeight(DescrMemo->fontMetrics().lineSpacing() * 4);
    DescrMemo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QFormLayout& TCatalogueTagForm::SettingsRows() const {
    return *static_cast<QFormLayout*>(FindContainer(CatalogueSettingsPage)->layout());
}

void TCatalogueTagForm::EnablePeriodBoxes() {
    GetPanel().RefreshStates();
}

void TCatalogueTagForm::PrimaryInit() {
    std::unique_ptr<TTag> tag = GetDevice().CreateTag();
    // The raw pointer is taken before SetTag receives ownership; after the move the local tag is
    // empty. FWorking does not own the tag.
    FWorking = tag.get();
    SetTag(std::move(tag));
}

std::optional<std::size_t> TCatalogueTagForm::SelectedParam() const {
    const QVariant data = ParamsBox->currentData();
    // With no current item the data is an invalid QVariant, which tells an empty list from
    // parameter 0.
    if (!data.isValid()) return std::nullopt;
    return static_cast<std::size_t>(data.toULongLong());
}

void TCatalogueTagForm::SelectGroup(const std::string& group) {
    const forms::TQuietFill quiet{GroupsBox};
    // A group that is not listed gives index -1, which clears the selection.
    GroupsBox->setCurrentIndex(GroupsBox->findText(Q(group)));
    if (FPolicy.GroupHint) GroupsBox->setToolTip(GroupsBox->currentText());
}

void TCatalogueTagForm::SelectParam(std::size_t param) {
    const forms::TQuietFill quiet{ParamsBox};
    // The search goes by the catalogue position stored with the item, not by its text, so equal
    // texts cannot be confused. The value has to be a qulonglong, as FillParamsBox stores it.
    ParamsBox->setCurrentIndex(ParamsBox->findData(QVariant::fromValue<qulonglong>(param)));
    ParamsBox->setToolTip(ParamsBox->currentText());
}

void TCatalogueTagForm::FillParamsBox() {
    const forms::TQuietFill quiet{ParamsBox};
    ParamsBox->clear();
    for (const TCatalogueItem& item : FCatalogue->GetParams(GroupsBox->currentText().toStdString()))
        ParamsBox->addItem(Q(item.Text), QVariant::fromValue<qulonglong>(item.Param));
    // An empty group leaves index -1, so SelectedParam returns nothing and ParamsBoxChange applies
    // nothing.
    ParamsBox->setCurrentIndex(ParamsBox->count() > 0 ? 0 : -1);
}

// The tag is bound as new only if it is new and the policy lets it take names. An existing tag
// under the default policy therefore keeps its name and description, while DescriptionFollows
// overwrites the description in either case.
void TCatalogueTagForm::Apply(std::size_t param) {
    FCatalogue->Bind(GetTag(), param, GetNewTag() && FPolicy.NewTagTakesName);
    if (FPolicy.DescriptionFollows) GetTag().SetDescription(FCatalogue->GetDescription(param));
}

void TCatalogueTagForm::ShowBinding() {
    // The qualified call matters: the virtual ShowSettings ends in ShowBinding, so calling it here
    // would recurse without end.
    TTableTagForm::ShowSettings();
    OnChangeTagName(*TagNameEdit);
}

void TCatalogueTagForm::ParamsBoxChange() {
    const std::optional<std::size_t> param = SelectedParam();
    // Set before the early return, so that an emptied list also loses the hint of its last
    // parameter.
    ParamsBox->setToolTip(ParamsBox->currentText());
    if (!param) return;
    Apply(*param);
    ShowBinding();
    if (FPolicy.RefillsMQTT) RefillMQTTPanel();
}

void TCatalogueTagForm::GroupsBoxChange() {
    if (FPolicy.GroupHint) GroupsBox->setToolTip(GroupsBox->currentText());
    // Filling selects the group's first parameter, and the next call applies it at once; in the
    // other order the old group's parameter would be bound again.
    FillParamsBox();
    ParamsBoxChange();
}

void TCatalogueTagForm::ShowSettings() {
    {
        // The inner block ends the quiet fill before ShowBinding runs.
        const forms::TQuietFill quiet{GroupsBox, ParamsBox};
        GroupsBox->clear();
        for (const std::string& group : FCatalogue->GetGroups()) GroupsBox->addItem(Q(group));
        GroupsBox->setCurrentIndex(GroupsBox->count() > 0 ? 0 : -1);

        std::optional<std::size_t> param = FCatalogue->FindParam(GetTag());
        if (!param) {
            // A new tag, or one whose parameter the catalogue no longer has: the first parameter.
            param = FCatalogue->GetFirstParam();
            // Under this policy even an existing tag is bound as new and so takes the parameter's
            // name.
            if (param && FPolicy.MissingBindsAsNew) {
                FCatalogue->Bind(GetTag(), *param, true);
            } else if (param) {
                FCatalogue->Bind(GetTag(), *param, GetNewTag() && FPolicy.NewTagTakesName);
                // Set whatever DescriptionFollows says: an existing tag called "Старый" keeps that
                // name but gets the first parameter's description.
                GetTag().SetDescription(FCatalogue->GetDescription(*param));
            }
        }
        // The group comes first because FillParamsBox reads the group combo's text; SelectParam
        // can find its item only in the list filled after that.
        if (param) SelectGroup(FCatalogue->GetGroup(*param));
        FillParamsBox();
        if (param && FPolicy.SelectGroupAgain) SelectGroup(FCatalogue->GetGroup(*param));
        if (param) SelectParam(*param);
        // The deliberate step of the forms that rebind at every showing: the tag's type and access are
        // the parameter's again.
        if (param && FPolicy.RebindOnShow) Apply(*param);
    }
    ShowBinding();
}

void TCatalogueTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    // The combos and whatever rows a kind added follow the flag; the table's rows then take their own
    // states again.
    for (QWidget* control : FindContainer(CatalogueSettingsPage)->findChildren<QWidget*>())
        control->setEnabled(!readOnly);
    GetPanel().RefreshStates();
}

// ---- the kinds' forms ----

namespace {
// The defaults: a missing parameter is replaced without renaming an existing tag, and reopening a
// tag whose parameter is found changes nothing.
TCatalogueTagPolicy OwenPolicy() {
    return {};
}

TCatalogueTagPolicy TelevacPolicy() {
    TCatalogueTagPolicy p;
    p.SelectGroupAgain = true;
    return p;
}

TCatalogueTagPolicy CryoPumpPolicy() {
    TCatalogueTagPolicy p;
    p.MissingBindsAsNew = true;
    p.GroupHint = false;
    p.GroupsLabelName = "GroupNameLabel";
    p.GroupsBoxName = "GroupsComboBox";
    return p;
}

// An access narrower than the parameter's does not survive reopening: a writable parameter's tag
// stored as read-only shows full access again.
TCatalogueTagPolicy RT2010Policy() {
    TCatalogueTagPolicy p;
    p.RebindOnShow = true;
    p.ScalePage = true;
    return p;
}

// The name stays the user's for new tags too, while the description is replaced with every
// parameter chosen. Merely opening an existing tag keeps its description, since RebindOnShow is
// off.
TCatalogueTagPolicy ProstarPolicy() {
    TCatalogueTagPolicy p;
    p.DescriptionFollows = true;
    p.NewTagTakesName = false;
    p.ScalePage = true;
    p.GroupsCaption = CatalogueTagFormTexts::Groups;
    return p;
}
}  // namespace

// The base constructor has already set a common object name; the one set in this body replaces it.
// The other kinds do the same.
TOwenTagForm::TOwenTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, OwenPolicy()) {
    setObjectName("OwenTagForm");
}

TEditTelevacTagForm::TEditTelevacTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, TelevacPolicy()) {
    setObjectName("EditTelevacTagForm");
}

TCryoPumpTagForm::TCryoPumpTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, CryoPumpPolicy()) {
    setObjectName("CryoPumpTagForm");
}

TRT2010TagForm::TRT2010TagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, RT2010Policy()) {
    setObjectName("RT2010TagForm");
}

TProstarTagForm::TProstarTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, ProstarPolicy()) {
    setObjectName("ProstarTagForm");
}

void RegisterCatalogueTagForms() {
    // A static local is initialized once, so the lambda runs on the first call and later calls add
    // no second creator.
    static const bool registered = [] {
        TTagForm::AddFormCreator(dtTRM138, TTagForm::FormCreator<TOwenTagForm>());
        for (TDeviceType type : {dtCC10, dtMX4A})
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TEditTelevacTagForm>());
        TTagForm::AddFormCreator(dtCryoPump, TTagForm::FormCreator<TCryoPumpTagForm>());
        TTagForm::AddFormCreator(dtRT2010, TTagForm::FormCreator<TRT2010TagForm>());
        TTagForm::AddFormCreator(dtProstarPR6100, TTagForm::FormCreator<TProstarTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
