/*
 * Edits a tag that is bound to one parameter of its device's catalogue. The user picks a group,
 * the group fills the parameter list, and the picked parameter is bound to the working tag, whose
 * name, description and access are then shown again. Edits go straight into the tag through the
 * handlers made in Connect, so code that fills the widgets blocks their signals first. One form
 * class serves several device kinds; a policy object given at construction carries the
 * differences, and the small subclasses at the end only choose a policy and an object name.
 */
#include "ui/forms/CatalogueTagFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <array>
#include <cstdint>

#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "foundation/Exceptions.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/FieldTable.h"

namespace orvik {

using forms::Q;

namespace {
// The access combo's items, in the order of their access types.
constexpr std::array<TTagAccessType, 3> AccessItems = {TTagAccessType::atFull, TTagAccessType::atRead,
                                                       TTagAccessType::atWrite};

// Turns an access type into its row in the combo, the reverse of the lookup in Connect; atWrite
// gives 2. A type outside the list falls back to row 0, full access. Build must add the captions
// in the same order as AccessItems, or the box would show one access and set another.
int AccessIndex(TTagAccessType access) {
    for (std::size_t i = 0; i < AccessItems.size(); ++i)
        if (AccessItems[i] == access) return static_cast<int>(i);
    return 0;
}

// A period is a number of zero or more (the parser takes 32-bit numbers only).
const TFieldRow& PeriodRow() {
    // One shared row, built on first use, so that both period boxes are checked by the same rule.
    static const TFieldRow row = [] {
        TFieldRow r;
        r.Kind = TFieldKind::fkInteger;
        r.Rule = TFieldRule::NonNegative();
        return r;
    }();
    return row;
}

// The buddy link lets a mnemonic in the caption move the focus to the field. The label has no
// parent until the form layout takes it in.
QLabel* NamedLabel(const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

QWidget* AddPage(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, Q(caption));
    return page;
}
}  // namespace

// The device is asked for its catalogue before any widget is made, and a kind that has none is
// refused with an exception, so the remaining methods can use FCatalogue without a null check. The
// object name set here is replaced by the constructors of the subclasses.
TCatalogueTagForm::TCatalogueTagForm(QWidget* owner, TDevice& device, bool newTag,
                                     const TCatalogueTagPolicy& policy)
    : TTagForm(owner, device, newTag), FPolicy(policy), FCatalogue(MakeCatalogue(device)) {
    if (!FCatalogue)
        throw Exception::Fmt(CatalogueTagFormTexts::NoCatalogue,
                             DeviceTypeForMessage(device.GetDeviceType()));
    setObjectName("CatalogueTagForm");
    Build();
    Connect();
}

TCatalogueTagForm::~TCatalogueTagForm() {
    // The binding may have recorded the working tag in lists that outlive this form.
    if (FWorking) FCatalogue->Release(*FWorking);
}

void TCatalogueTagForm::Build() {
    PageControl1 = new QTabWidget(MainPanel);
    PageControl1->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl1);
    SettingsSheet = AddPage(*PageControl1, "SettingsSheet", CatalogueTagFormTexts::SettingsPage);
    if (FPolicy.ScalePage)
        ScaleSheet = AddPage(*PageControl1, "ScaleSheet", CatalogueTagFormTexts::ScalePage);
    MQTTSheet = AddPage(*PageControl1, "MQTTSheet", CatalogueTagFormTexts::MQTTPage);

    // Hands the widget back with its concrete type, so creating, naming and storing it fit in one
    // statement.
    auto named = [](auto* widget, const char* name) {
        widget->setObjectName(name);
        return widget;
    };
    GroupsBox = named(new QComboBox, FPolicy.GroupsBoxName);
    ParamsBox = named(new QComboBox, "ParamsBox");
    AccessBox = named(new QComboBox, "AccessBox");
    for (const char* item : {CatalogueTagFormTexts::AccessFull, CatalogueTagFormTexts::AccessRead,
                             CatalogueTagFormTexts::AccessWrite})
        AccessBox->addItem(Q(item));
    DescrMemo = named(new QPlainTextEdit, "DescrMemo");
    // Tab moves on to the next field instead of typing a tab character into the description.
    DescrMemo->setTabChangesFocus(true);
    // Four text lines tall, measured from the font in use, so a larger font does not cut lines
    // off.
    DescrMemo->setFixedHeight(DescrMemo->fontMetrics().lineSpacing() * 4);
    DescrMemo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    TagNameEdit = named(new QLineEdit, "TagNameEdit");
    PeriodEdit = named(new QLineEdit, "PeriodEdit");
    ResPeriodEdit = named(new QLineEdit, "ResPeriodEdit");
    OPCUpdateCheckBox = named(new QCheckBox(Q(CatalogueTagFormTexts::OPCUpdate)), "OPCUpdateCheckBox");
    OPCUpdateCheckBox->setToolTip(Q(CatalogueTagFormTexts::OPCUpdateHint));
    PollOnceCheckBox = named(new QCheckBox(Q(CatalogueTagFormTexts::PollOnce)), "PollOnceCheckBox");
    PollOnceCheckBox->setToolTip(Q(CatalogueTagFormTexts::PollOnceHint));
    // Parameter texts can be long: the combos take the room there is rather than their longest item.
    for (QComboBox* combo : {GroupsBox, ParamsBox})
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ParamsBox->setMinimumContentsLength(40);

    FRows = new QFormLayout(SettingsSheet);
    FRows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // The rows keep together at the top of a page the other pages make taller.
    FRows->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    FRows->addRow(NamedLabel(FPolicy.GroupsLabelName, FPolicy.GroupsCaption, GroupsBox), GroupsBox);
    FRows->addRow(NamedLabel("Label3", CatalogueTagFormTexts::Param, ParamsBox), ParamsBox);
    // The access box exists even when the policy has no row for it, because ShowBinding and
    // ShowSettings use it regardless. Outside the layout nothing would give it a parent, so it is
    // attached to the page by hand to be destroyed with it, and hidden.
    if (FPolicy.AccessRow)
        FRows->addRow(NamedLabel("AccessLabel", CatalogueTagFormTexts::Access, AccessBox), AccessBox);
    else
        AccessBox->setParent(SettingsSheet), AccessBox->hide();
    FRows->addRow(NamedLabel("Label2", CatalogueTagFormTexts::Description, DescrMemo), DescrMemo);
    FRows->addRow(forms::MakeLabel("TagNameEdit", CatalogueTagFormTexts::Name, TagNameEdit), TagNameEdit);
    FRows->addRow(forms::MakeLabel("PeriodEdit", CatalogueTagFormTexts::Period, PeriodEdit), PeriodEdit);
    FRows->addRow(forms::MakeLabel("ResPeriodEdit", CatalogueTagFormTexts::ResPeriod, ResPeriodEdit),
                  ResPeriodEdit);
    FRows->addRow(OPCUpdateCheckBox);
    FRows->addRow(PollOnceCheckBox);
}

// The combos use activated, which Qt sends only for a choice made by the user. textChanged and
// toggled also fire when code changes the widget, which is why the filling methods need signal
// blockers.
void TCatalogueTagForm::Connect() {
    connect(GroupsBox, &QComboBox::activated, this, [this] { GroupsBoxChange(); });
    connect(ParamsBox, &QComboBox::activated, this, [this] { ParamsBoxChange(); });
    connect(AccessBox, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(AccessItems.size()))
            GetTag().SetAccessType(AccessItems[static_cast<std::size_t>(index)]);
    });
    connect(DescrMemo, &QPlainTextEdit::textChanged, this,
            [this] { GetTag().SetDescription(DescrMemo->toPlainText().toStdString()); });
    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] { OnChangeTagName(*TagNameEdit); });
    connect(PeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodEditChange(*PeriodEdit, 0); });
    connect(ResPeriodEdit, &QLineEdit::textChanged, this, [this] { PeriodEditChange(*ResPeriodEdit, 1); });
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this,
            [this](bool checked) { GetTag().FUpdateWithoutChanges = checked; });
    connect(PollOnceCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        GetTag().FPollOnce = checked;
        // The toggled box decides whether the periods can be edited, so their state is worked out
        // again at once.
        EnablePeriodBoxes();
    });
}

void TCatalogueTagForm::PrimaryInit() {
    std::unique_ptr<TTag> tag = GetDevice().CreateTag();
    // The raw pointer has to be taken before the move, which leaves the local pointer null. The
    // destructor uses it to release the tag from the catalogue.
    FWorking = tag.get();
    SetTag(std::move(tag));
}

// Reads the parameter number stored with the row, not the row number: the first row of a later
// group is row 0 but may well be parameter 12. With nothing selected the data is invalid and the
// result is empty.
std::optional<std::size_t> TCatalogueTagForm::SelectedParam() const {
    const QVariant data = ParamsBox->currentData();
    if (!data.isValid()) return std::nullopt;
    return static_cast<std::size_t>(data.toULongLong());
}

void TCatalogueTagForm::SelectGroup(const std::string& group) {
    const QSignalBlocker quiet(GroupsBox);
    // A group that is not in the list gives -1 from findText, which clears the selection.
    GroupsBox->setCurrentIndex(GroupsBox->findText(Q(group)));
    if (FPolicy.GroupHint) GroupsBox->setToolTip(GroupsBox->currentText());
}

void TCatalogueTagForm::SelectParam(std::size_t param) {
    const QSignalBlocker quiet(ParamsBox);
    // The number is wrapped in the same type FillParamsBox stored it with, so the search compares
    // like with like.
    ParamsBox->setCurrentIndex(ParamsBox->findData(QVariant::fromValue<qulonglong>(param)));
    ParamsBox->setToolTip(ParamsBox->currentText());
}

// Lists the parameters of whichever group is current, so the group must be selected first. Row 0
// is selected afterwards, or -1 for an empty group, in which case SelectedParam returns nothing.
void TCatalogueTagForm::FillParamsBox() {
    const QSignalBlocker quiet(ParamsBox);
    ParamsBox->clear();
    for (const TCatalogueItem& item : FCatalogue->GetParams(GroupsBox->currentText().toStdString()))
        ParamsBox->addItem(Q(item.Text), QVariant::fromValue<qulonglong>(item.Param));
    ParamsBox->setCurrentIndex(ParamsBox->count() > 0 ? 0 : -1);
}

// The last argument of Bind is true only for a new tag under a policy that lets it take the
// parameter's name, so choosing another parameter for an existing tag passes false. The
// description is replaced only where the policy says it follows the parameter.
void TCatalogueTagForm::Apply(std::size_t param) {
    FCatalogue->Bind(GetTag(), param, GetNewTag() && FPolicy.NewTagTakesName);
    if (FPolicy.DescriptionFollows) GetTag().SetDescription(FCatalogue->GetDescription(param));
}

void TCatalogueTagForm::ShowBinding() {
    const QSignalBlocker name(TagNameEdit), memo(DescrMemo), access(AccessBox);
    TagNameEdit->setText(Q(GetTag().GetName()));
    // The blocker above keeps textChanged from arriving, so the name's handler is called by hand
    // for the name just shown.
    OnChangeTagName(*TagNameEdit);
    DescrMemo->setPlainText(Q(GetTag().GetDescription()));
    AccessBox->setCurrentIndex(AccessIndex(GetTag().GetAccessType()));
    const std::optional<std::size_t> param = SelectedParam();
    // The access can be changed only with a parameter selected, one the catalogue calls writable,
    // and a form that is not read-only.
    AccessBox->setEnabled(param && FCatalogue->GetWritable(*param) && !GetReadOnly());
}

void TCatalogueTagForm::ParamsBoxChange() {
    const std::optional<std::size_t> param = SelectedParam();
    ParamsBox->setToolTip(ParamsBox->currentText());
    // With no parameter selected the tag keeps the binding it had. Otherwise the tag is bound
    // first, since ShowBinding reads the new values back from it.
    if (!param) return;
    Apply(*param);
    ShowBinding();
    if (FPolicy.RefillsMQTT) RefillMQTTPanel();
}

// Picking a group also rebinds the tag: the refill selects the group's first parameter, and
// ParamsBoxChange applies it as if the user had chosen it.
void TCatalogueTagForm::GroupsBoxChange() {
    if (FPolicy.GroupHint) GroupsBox->setToolTip(GroupsBox->currentText());
    FillParamsBox();
    ParamsBoxChange();
}

void TCatalogueTagForm::EnablePeriodBoxes() {
    const bool enabled = !PollOnceCheckBox->isChecked() && !GetReadOnly();
    PeriodEdit->setEnabled(enabled);
    ResPeriodEdit->setEnabled(enabled);
}

// Text the rule refuses only marks the box, and the tag keeps its last valid period: after 250,
// typing -5 leaves 250 in the tag. The value is read only once the rule has passed; by then it is
// neither negative nor wider than 32 bits, so the cast keeps it whole. Index 0 is the main period
// and 1 the one from ResPeriodEdit.
void TCatalogueTagForm::PeriodEditChange(QLineEdit& edit, int index) {
    const TRuleResult result = ApplyRule(PeriodRow(), edit.text().toStdString());
    if (!result.Ok()) {
        MarkInvalid(edit, result.Message);
        return;
    }
    MarkValid(edit);
    GetTag().SetPeriod(index, static_cast<std::uint32_t>(std::get<std::int64_t>(*result.Value)));
}

// Fills the page from the tag. All nine widgets stay silent until the method returns, or filling
// them would write half-loaded values back into the tag through the handlers. The blockers inside
// SelectGroup, SelectParam and the others restore the state they found, so they do not end the
// silence early.
void TCatalogueTagForm::ShowSettings() {
    const QSignalBlocker blockers[] = {
        QSignalBlocker(GroupsBox),     QSignalBlocker(ParamsBox),         QSignalBlocker(AccessBox),
        QSignalBlocker(DescrMemo),     QSignalBlocker(TagNameEdit),       QSignalBlocker(PeriodEdit),
        QSignalBlocker(ResPeriodEdit), QSignalBlocker(OPCUpdateCheckBox), QSignalBlocker(PollOnceCheckBox)};
    GroupsBox->clear();
    for (const std::string& group : FCatalogue->GetGroups()) GroupsBox->addItem(Q(group));
    GroupsBox->setCurrentIndex(GroupsBox->count() > 0 ? 0 : -1);

    std::optional<std::size_t> param = FCatalogue->FindParam(GetTag());
    if (!param) {
        // A new tag, or one whose parameter the catalogue no longer has: the first parameter.
        param = FCatalogue->GetFirstParam();
        // This policy binds with the new-tag flag even when the tag already existed. The other
        // branch passes the flag only for a new tag, but always takes over the parameter's
        // description, whatever DescriptionFollows says.
        if (param && FPolicy.MissingBindsAsNew) {
            FCatalogue->Bind(GetTag(), *param, true);
        } else if (param) {
            FCatalogue->Bind(GetTag(), *param, GetNewTag() && FPolicy.NewTagTakesName);
            GetTag().SetDescription(FCatalogue->GetDescription(*param));
        }
    }
    // The order matters: FillParamsBox lists the current group, and it resets the selection to the
    // first row, so the group goes before it and the parameter after it.
    if (param) SelectGroup(FCatalogue->GetGroup(*param));
    FillParamsBox();
    if (param && FPolicy.SelectGroupAgain) SelectGroup(FCatalogue->GetGroup(*param));
    if (param) SelectParam(*param);
    // The deliberate step of the forms that rebind at every showing: the tag's type and access are
    // the parameter's again.
    if (param && FPolicy.RebindOnShow) Apply(*param);
    // Comes after any rebinding, so that the boxes show what the tag holds now.
    ShowBinding();

    PeriodEdit->setText(QString::number(GetTag().GetPeriod(0)));
    ResPeriodEdit->setText(QString::number(GetTag().GetPeriod(1)));
    // With signals blocked PeriodEditChange does not run, so a mark left by an earlier refused
    // text has to be cleared here.
    MarkValid(*PeriodEdit);
    MarkValid(*ResPeriodEdit);
    OPCUpdateCheckBox->setChecked(GetTag().FUpdateWithoutChanges);
    PollOnceCheckBox->setChecked(GetTag().FPollOnce);
    // The toggled handler was silenced as well, so the period boxes are brought into line
    // directly.
    EnablePeriodBoxes();
}

void TCatalogueTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    // findChildren also reaches nested widgets, so the labels go grey together with their fields.
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
}

// ---- the kinds' forms ----

namespace {
// The policy's defaults describe this form; the functions below set only what differs from them.
TCatalogueTagPolicy OwenPolicy() {
    return {};
}

TCatalogueTagPolicy TelevacPolicy() {
    TCatalogueTagPolicy p;
    p.SelectGroupAgain = true;
    return p;
}

// A tag whose parameter is not found is bound here as though it were new, and the group box gets
// no tooltip. Its label and combo also carry object names of their own.
TCatalogueTagPolicy CryoPumpPolicy() {
    TCatalogueTagPolicy p;
    p.MissingBindsAsNew = true;
    p.GroupHint = false;
    p.GroupsLabelName = "GroupNameLabel";
    p.GroupsBoxName = "GroupsComboBox";
    return p;
}

// RebindOnShow makes ShowSettings apply the parameter each time, even when the tag was already
// bound to it.
TCatalogueTagPolicy RT2010Policy() {
    TCatalogueTagPolicy p;
    p.RebindOnShow = true;
    p.ScalePage = true;
    return p;
}

// The description changes with each parameter chosen, while a new tag keeps its own name, because
// Apply then passes false for the name.
TCatalogueTagPolicy ProstarPolicy() {
    TCatalogueTagPolicy p;
    p.DescriptionFollows = true;
    p.NewTagTakesName = false;
    p.ScalePage = true;
    p.GroupsCaption = CatalogueTagFormTexts::Groups;
    return p;
}
}  // namespace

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

// Repeated calls are harmless: the static's initialiser runs once, so each creator is added a
// single time. It has to run before a form for one of these device types is requested by type.
void RegisterCatalogueTagForms() {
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
