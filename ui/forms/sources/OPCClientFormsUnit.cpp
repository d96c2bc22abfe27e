/*
 * Builds the dialogs for devices, groups and tags fed by a foreign OPC server and ties their
 * controls to the model. The group dialogs edit a clone that OK assigns to the source, while the
 * tag forms write an edit into the form's tag as it is made. A choice from the browsed connection
 * goes back through the same edits and settings. Number texts pass a shared check that yields a
 * value or marks the edit. The connection is looked up in ShowSettings, so the choice button stays
 * disabled until then, and the creators must be registered before a form factory can build these
 * kinds.
 */
#include "ui/forms/sources/OPCClientFormsUnit.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/OpcClientCore.h"
#include "foundation/Exceptions.h"
#include "sources/OPCDAClientDevice.h"
#include "sources/OPCUAClientDevice.h"
#include "sources/OPCUAClientItemUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/common/GroupEditUnit.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/forms/sources/OPCClientFormTables.h"

namespace orvik {

using forms::AddField;
using forms::Q;

namespace {
// The value of a number edit's text, or none with the edit marked by the reason.
std::optional<TSettingValue> Checked(QWidget& edit, const TRuleResult& result) {
    // The old mark goes first, so a text that has become acceptable loses its earlier reason. With
    // none returned the caller skips its write: "-5" typed over a stored 500 marks the edit and
    // leaves 500.
    MarkValid(edit);
    if (result.Ok()) return result.Value;
    MarkInvalid(edit, result.Message);
    return std::nullopt;
}

std::string OPCClientFormsText(const QLineEdit& edit) {
    return edit.text().toStdString();
}

// The connection of the device's identifier when it is of the kind; none otherwise.
TOPCServerClient* BoundServer(const TDevice& device, std::uint8_t kind) {
    TConfiguration* config = Configuration();
    // A missing configuration and an identifier that no connection carries both end as null here,
    // which the forms take as "not bound".
    TOPCServerClient* server = config ? config->GetOPCServers().Find(device.GetOPCServerID()) : nullptr;
    // DA and UA connections share one list, so a device may name a connection of the other kind;
    // comparing the kind keeps the browse from starting on it.
    return server && server->FType == kind ? server : nullptr;
}

// A setting of the tag by name, checked as every other writer's; the refusal, or empty.
std::string OPCClientFormsSet(TTag& tag, const char* key, const std::string& text) {
    return tag.GetSettingsTable().SetText(&tag, key, text);
}

// Fills again, quietly, the rows of those names.
void OPCClientFormsRefill(TTableTagForm& form, std::initializer_list<std::string_view> names) {
    // Fill asks by row index, so the index is turned into the row's name through the form's table.
    // The names are held by reference to the caller's temporary list, which lasts until the call
    // returns.
    form.GetPanel().Fill([&form, names](std::size_t i) {
        const std::string_view name = form.GetTable().Fields[i].Name;
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

// A new tag takes the chosen item's type, access and description.
void OPCClientFormsTakeItem(TTableTagForm& form, TVarType type, TTagAccessType access,
                            const std::string& description) {
    TTag& tag = form.GetTag();
    // The tag is written before the rows are refilled, since the refill reads the tag; the other
    // way round the controls would keep showing the old values.
    tag.SetVarType(type);
    // The settings table takes text, so the access goes in as the decimal number of its enum
    // value.
    OPCClientFormsSet(tag, "access", std::to_string(static_cast<int>(access)));
    OPCClientFormsSet(tag, "desc", description);
    OPCClientFormsRefill(form, {OPCClientTagFormNames::DataType, OPCClientTagFormNames::Access,
                                OPCClientTagFormNames::Description});
    // The refill was quiet, so the states that depend on these rows are refreshed by an explicit
    // call.
    form.GetPanel().RefreshStates();
}

// The description memo as both tag forms size it.
void OPCClientFormsMemo(QWidget& form) {
    auto* memo = form.findChild<QPlainTextEdit*>(OPCClientTagFormNames::Description);
    // Tab then moves to the next control instead of putting a tab character into the description.
    memo->setTabChangesFocus(true);
    // Four lines of the memo's own font, so the height follows the font in use.
    memo->setFixedHeight(memo->fontMetrics().lineSpacing() * 4);
}

// Puts the control at the right of a field the table panel laid out, in the field's row.
void OPCClientFormsBeside(QWidget& field, QWidget& control) {
    // The field must itself be the field widget of a QFormLayout row; for a widget nested deeper
    // no row would be found and row would stay -1.
    auto* rows = qobject_cast<QFormLayout*>(field.parentWidget()->layout());
    int row = -1;
    QFormLayout::ItemRole role{};
    rows->getWidgetPosition(&field, &row, &role);
    // takeRow detaches the row without deleting its widgets and hands the two layout items to the
    // caller. Deleting those items frees only the wrappers; the label and the field live on and
    // are laid out again below.
    const QFormLayout::TakeRowResult taken = rows->takeRow(row);
    QWidget* label = taken.labelItem ? taken.labelItem->widget() : nullptr;
    delete taken.labelItem;
    delete taken.fieldItem;
    auto* line = new QHBoxLayout;
    line->addWidget(&field, 1);
    line->addWidget(&control);
    // The same index keeps the row's place among its neighbours, and the old label is used again.
    rows->insertRow(row, label, line);
}

// The browse of the connection's top level behind the wait window, then the choice of an item; none
// when the browse failed or was cancelled or no item was chosen.
template <class TItem>
TItem* ChooseItem(QWidget* owner, TOPCServerClient& server, std::unique_ptr<TOPCBrowseForm>& browse) {
    try {
        if (!TOPCUABrowseWaitForm::BrowseOPCServer(owner, server, nullptr, false, false, "")) return nullptr;
    } catch (const std::exception&) {
        // The wait window has told the user already; the form stays as it was.
        return nullptr;
    }
    // The window is handed to the caller through the reference, so it still exists while the
    // caller reads the item it returned.
    browse = std::make_unique<TOPCBrowseForm>(owner);
    browse->SetServer(&server);
    if (browse->exec() != QDialog::Accepted) return nullptr;
    // An item of another class gives null, which the callers treat like no choice.
    return dynamic_cast<TItem*>(browse->GetItem());
}
}  // namespace

// The rows and their bindings come from the table, so a change to this form's fields belongs
// there.
TOPCDAClientDeviceForm::TOPCDAClientDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, OPCDAClientDeviceFormTable()) {}

TOPCUAClientDeviceForm::TOPCUAClientDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, OPCUAClientDeviceFormTable()) {}

// ---- the group dialogs ----

TOPCGroupEditForm::TOPCGroupEditForm(QWidget* owner, TGroup& group, bool withDeadband)
    : TModalForm(owner), FSourceGroup(group), FGroup(group.CloneSelf()) {
    // The derived constructors run later and replace this name with their own. The clone already
    // exists at this point, as the edits' handlers write into it.
    setObjectName("OPCGroupEditForm");
    SetFixedBorder(true);
    setWindowTitle(Q(OPCClientFormTexts::GroupCaption));
    auto* column = new QVBoxLayout(this);
    MainPanel = new QWidget(this);
    MainPanel->setObjectName("MainPanel");
    auto* rows = new QFormLayout(MainPanel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    GroupNameEdit = AddField(*rows, "GroupNameEdit", OPCClientFormTexts::GroupName, new QLineEdit);
    // The deadband's caption sets the least width even in the dialog without that row, so both
    // kinds of dialog start from the same one.
    GroupNameEdit->setMinimumWidth(
        GroupNameEdit->fontMetrics().horizontalAdvance(Q(OPCClientFormTexts::Deadband)));
    UpdateRateEdit = AddField(*rows, "UpdateRateEdit", OPCClientFormTexts::UpdateRate, new QLineEdit);
    if (withDeadband)
        DeadbandEdit = AddField(*rows, "DeadbandEdit", OPCClientFormTexts::Deadband, new QLineEdit);
    column->addWidget(MainPanel);

    auto* buttonsPanel = new QWidget(this);
    buttonsPanel->setObjectName("ButtonsPanel");
    auto* buttons = new QHBoxLayout(buttonsPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    OKButton = forms::MakeButton("OKButton", OPCClientFormTexts::Ok);
    // Enter in an edit then acts as a click on OK.
    OKButton->setDefault(true);
    CancelButton = forms::MakeButton("CancelButton", OPCClientFormTexts::Cancel);
    buttons->addWidget(OKButton);
    buttons->addWidget(CancelButton);
    column->addWidget(buttonsPanel);

    connect(GroupNameEdit, &QLineEdit::textChanged, this, [this] { GroupNameEditChange(); });
    connect(UpdateRateEdit, &QLineEdit::textChanged, this, [this] { UpdateRateEditChange(); });
    // Without a deadband the pointer keeps its null initial value, so each use of the edit is
    // guarded by a test like this one.
    if (DeadbandEdit) connect(DeadbandEdit, &QLineEdit::textChanged, this, [this] { DeadbandEditChange(); });
    // The lambda makes a virtual call at the time of the click, so the OPC UA dialog's override
    // runs although the connection is made in the base constructor.
    connect(OKButton, &QPushButton::clicked, this, [this] { OkButtonClick(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
}

// Defined here because unique_ptr needs the complete TGroup to delete the clone, and the form's
// header declares it only by name.
TOPCGroupEditForm::~TOPCGroupEditForm() = default;

TOPCClientGroup& TOPCGroupEditForm::Working() const {
    // A cast to a reference throws std::bad_cast on a mismatch, so these dialogs may be opened
    // only on groups derived from TOPCClientGroup.
    return dynamic_cast<TOPCClientGroup&>(*FGroup);
}

void TOPCGroupEditForm::SetReadOnly(bool readOnly) {
    // The layout made the labels and edits direct children of this panel. The buttons sit on
    // another panel, so Cancel stays enabled and a read-only dialog can still be closed.
    for (QWidget* control : MainPanel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        control->setEnabled(!readOnly);
    OKButton->setEnabled(!readOnly);
}

void TOPCGroupEditForm::showEvent(QShowEvent* event) {
    // A spontaneous event comes from the window system, for instance on restoring a minimised
    // window. Filling again then would replace a refused text the user is still correcting with
    // the stored value.
    if (!event->spontaneous()) FormShow();
    TModalForm::showEvent(event);
}

void TOPCGroupEditForm::FormShow() {
    // Quiet keeps the change handlers from running on the fill. Otherwise a stored deadband of
    // 0.12345, shown as "0.123", would come back into the working copy as 0.123.
    const forms::TQuietFill quiet{GroupNameEdit, UpdateRateEdit, DeadbandEdit};
    GroupNameEdit->setText(Q(FGroup->GetName()));
    UpdateRateEdit->setText(QString::number(Working().FUpdateRate));
    if (DeadbandEdit) DeadbandEdit->setText(Q(DeadbandText(Working().FDeadBand)));
    for (QLineEdit* edit : {GroupNameEdit, UpdateRateEdit, DeadbandEdit})
        if (edit) MarkValid(*edit);
    // The quiet fill bypasses the name's handler, so its rule is applied by hand and a stored name
    // that breaks it is marked at once.
    TGroupEditForm::MarkName(*GroupNameEdit);
}

void TOPCGroupEditForm::GroupNameEditChange() {
    // Even a refused name such as "A.B" goes into the working copy; what keeps it from the source
    // is the check at OK.
    FGroup->SetName(OPCClientFormsText(*GroupNameEdit));
    TGroupEditForm::MarkName(*GroupNameEdit);
}

void TOPCGroupEditForm::UpdateRateEditChange() {
    // The check refuses numbers beyond 32 bits, so the narrowing cast cannot wrap. A refused text
    // leaves the last accepted rate in the copy.
    if (auto v = Checked(*UpdateRateEdit, NonNegativeInteger(OPCClientFormsText(*UpdateRateEdit))))
        Working().FUpdateRate = static_cast<std::uint32_t>(std::get<std::int64_t>(*v));
}

void TOPCGroupEditForm::DeadbandEditChange() {
    // After "1.5" a text like "x" marks the edit, and the copy keeps 1.5.
    if (auto v = Checked(*DeadbandEdit, NonNegativeReal(OPCClientFormsText(*DeadbandEdit))))
        Working().FDeadBand = std::get<double>(*v);
}

bool TOPCGroupEditForm::NameTakenAtOk() {
    // The name edit is private to this class; the OPC UA dialog's own OK reaches the check through
    // this method.
    return TGroupEditForm::NameTakenAtOk(*GroupNameEdit);
}

void TOPCGroupEditForm::OkButtonClick() {
    // A refused number never reached the working copy; a refused name holds the form.
    if (!NameTakenAtOk()) return;
    // The source object stays in place and only takes new contents, so tags and subgroups that
    // point to it need no change.
    FSourceGroup.Assign(*FGroup);
    accept();
}

TOPCDAGroupEditForm::TOPCDAGroupEditForm(QWidget* owner, TGroup& group)
    : TOPCGroupEditForm(owner, group, true) {
    setObjectName("OPCDAGroupEditForm");
}

// The device may be null; OK then changes the group alone.
TOPCUAGroupEditForm::TOPCUAGroupEditForm(QWidget* owner, TGroup& group, TDevice* device)
    : TOPCGroupEditForm(owner, group, false), FDevice(device) {
    setObjectName("OPCUAGroupEditForm");
}

void TOPCUAGroupEditForm::OkButtonClick() {
    if (!NameTakenAtOk()) return;
    // The assignment must come first, because the hand-down takes its rate from the source group.
    // With 500 typed over 1000, the reverse order would spread 1000.
    FSourceGroup.Assign(*FGroup);
    if (FDevice) HandDownUAGroupRate(*FDevice, FSourceGroup);
    accept();
}

// ---- the tag forms ----

QValidator::State TWordSpinBox::validate(QString& input, int& pos) const {
    const QValidator::State state = QSpinBox::validate(input, pos);
    // Acceptable and Intermediate pass unchanged; only a refusal by the box is looked at again.
    if (state != QValidator::Invalid) return state;
    // "70000" is all digits and becomes Intermediate, so it stays in the edit, while "7a" remains
    // Invalid. The empty text counts as no digits and keeps the box's verdict.
    bool digits = !input.isEmpty();
    for (QChar c : input) digits = digits && c.isDigit();
    return digits ? QValidator::Intermediate : state;
}

// ---- the OPC DA tag ----

TOPCDAClientTagForm::TOPCDAClientTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, OPCDAClientTagFormTable(), "PageControl1") {
    setObjectName("OPCDAClientTagForm");
    forms::KeepRowsAtTop(FindContainer(OPCClientTagFormNames::MainPage));
    OPCClientFormsMemo(*this);
    // The base constructor has built the rows from the table by now, so the edit can be found by
    // name; the button is put beside it afterwards.
    TagPathEdit = findChild<QLineEdit*>(OPCClientTagFormNames::Path);
    SelectButton = forms::MakeButton("SelectButton", OPCClientFormTexts::Select);
    SelectButton->setToolTip(Q(OPCClientFormTexts::SelectHint));
    OPCClientFormsBeside(*TagPathEdit, *SelectButton);
    connect(SelectButton, &QPushButton::clicked, this, [this] { SelectButtonClick(); });
}

void TOPCDAClientTagForm::PrimaryInit() {
    setWindowTitle(Q(OPCClientFormTexts::DATagCaption));
    // The form takes ownership of an empty tag of its own kind, on which its rows then work.
    SetTag(std::make_unique<TOPCDAClientTag>());
}

void TOPCDAClientTagForm::ShowSettings() {
    // Looked up at each showing rather than in the constructor, so a device bound to another
    // connection in between is followed.
    FOPCServer = BoundServer(GetDevice(), TOPCServerClient::OPCDA);
    SelectButton->setEnabled(FOPCServer && !GetReadOnly());
    TTableTagForm::ShowSettings();
}

void TOPCDAClientTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    // The same condition as in ShowSettings, since either may run last. Before the first showing
    // the connection is null and the button stays disabled.
    SelectButton->setEnabled(FOPCServer && !readOnly);
}

void TOPCDAClientTagForm::FieldChanged(const TTagFieldRow& row) {
    // The MQTT panel depends on the value type, so it is filled again when that row changes.
    if (std::string_view(row.Name) == OPCClientTagFormNames::DataType) RefillMQTTPanel();
}

void TOPCDAClientTagForm::SelectButtonClick() {
    if (!FOPCServer) return;
    std::unique_ptr<TOPCBrowseForm> browse;
    const TOPCItem* item = ChooseItem<TOPCItem>(this, *FOPCServer, browse);
    if (!item) return;
    // The edits write what they are given as the user's typing would.
    TagPathEdit->setText(Q(item->FItemID));
    // An existing tag takes the new path and nothing else from the item; its name, type, access
    // and description are the user's.
    if (!GetNewTag()) return;
    findChild<QLineEdit*>(TTagForm::NameEditName)->setText(Q(item->FBrowseID));
    OPCClientFormsTakeItem(*this, item->FDataType, item->FAccessType, item->FDescription);
}

// ---- the OPC UA tag ----

TOPCUAClientTagForm::TOPCUAClientTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, OPCUAClientTagFormTable(), "PageControl1") {
    setObjectName("OPCUAClientTagForm");
    for (const char* page : {OPCClientTagFormNames::MainPage, OPCClientTagFormNames::AddPage})
        forms::KeepRowsAtTop(FindContainer(page));
    OPCClientFormsMemo(*this);
    // After the identifier's type, in the address box.
    auto* address = qobject_cast<QFormLayout*>(FindContainer(OPCClientTagFormNames::Address)->layout());
    address->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    NamespaceEdit = AddField(*address, "NamespaceEdit", OPCClientFormTexts::Namespace, new TWordSpinBox);
    // The whole 16-bit range of a namespace index, with 65535 as the largest value.
    NamespaceEdit->setRange(0, 0xFFFF);
    IdentEdit = new QLineEdit;
    IdentEdit->setObjectName("IdentEdit");
    SelectButton = forms::MakeButton("SelectButton", OPCClientFormTexts::Select);
    SelectButton->setToolTip(Q(OPCClientFormTexts::SelectHint));
    auto* ident = new QHBoxLayout;
    ident->addWidget(IdentEdit, 1);
    ident->addWidget(SelectButton);
    // Adding the row also gives the edit and the button their parent, which they were created
    // without.
    address->addRow(forms::MakeLabel("IdentEdit", OPCClientFormTexts::Ident, IdentEdit), ident);
    for (const char* name : {"DeadbandGroupBox", "FilterGroupBox"})
        if (auto* rows = qobject_cast<QFormLayout*>(FindContainer(name)->layout()))
            rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    // The edit's own signal: the box tells only of values it accepts.
    connect(NamespaceEdit->Edit(), &QLineEdit::textChanged, this, [this] { NamespaceEditChange(); });
    connect(IdentEdit, &QLineEdit::textChanged, this, [this] { IdentEditChange(); });
    connect(SelectButton, &QPushButton::clicked, this, [this] { SelectButtonClick(); });
}

void TOPCUAClientTagForm::PrimaryInit() {
    setWindowTitle(Q(OPCClientFormTexts::UATagCaption));
    SetTag(std::make_unique<TOPCUAClientTag>());
}

TOPCUAClientTag& TOPCUAClientTagForm::Tag() const {
    // The cast is unchecked: it relies on the form holding an OPC UA tag, as PrimaryInit supplies.
    return static_cast<TOPCUAClientTag&>(GetTag());
}

void TOPCUAClientTagForm::ShowSettings() {
    FOPCServer = BoundServer(GetDevice(), TOPCServerClient::OPCUA);
    SelectButton->setEnabled(FOPCServer && !GetReadOnly());
    {
        // The box's inner edit sends its own signal, to which the handler is connected, so it is
        // silenced along with the box. The block ends the quiet before the base class fills its
        // rows.
        const forms::TQuietFill quiet{NamespaceEdit, NamespaceEdit->Edit(), IdentEdit};
        NamespaceEdit->setValue(Tag().FNameSpace);
        IdentEdit->setText(Q(Tag().FIdent));
        MarkValid(*NamespaceEdit);
        MarkValid(*IdentEdit);
    }
    TTableTagForm::ShowSettings();
}

void TOPCUAClientTagForm::SetReadOnly(bool readOnly) {
    TTableTagForm::SetReadOnly(readOnly);
    // The namespace and identifier edits are built by hand, not from the table, so they are locked
    // here next to the base's rows.
    NamespaceEdit->setEnabled(!readOnly);
    IdentEdit->setEnabled(!readOnly);
    SelectButton->setEnabled(FOPCServer && !readOnly);
}

void TOPCUAClientTagForm::FieldChanged(const TTagFieldRow& row) {
    const std::string_view name = row.Name;
    // The stored identifier follows its new type.
    if (name == OPCClientTagFormNames::IdentType) IdentEditChange();
    if (name == OPCClientTagFormNames::DataType) RefillMQTTPanel();
}

void TOPCUAClientTagForm::NamespaceEditChange() {
    // The text is checked rather than the box's value: with "70000" in the edit the box still
    // holds its last accepted number, and the refusal would go unnoticed.
    if (auto v = Checked(*NamespaceEdit, WordNumber(NamespaceEdit->cleanText().toStdString())))
        OPCClientFormsSet(Tag(), OPCUAClientTagKeys::NameSpace, FieldValueText(*v));
}

void TOPCUAClientTagForm::IdentEditChange() {
    TOPCUAClientTag& tag = Tag();
    // The stored identifier is passed as the previous one before it is overwritten: for a numeric
    // type "abc" typed over "3" gives "3" back together with the reason.
    const TIdentResult result = UAIdentFromText(tag.FIdentType, OPCClientFormsText(*IdentEdit), tag.FIdent);
    MarkValid(*IdentEdit);
    if (!result.Message.empty()) MarkInvalid(*IdentEdit, result.Message);
    // Written after a refusal too, as the result is then the previous number or "0"; a switch to
    // the numeric type thus leaves no arbitrary string in the tag.
    OPCClientFormsSet(tag, OPCUAClientTagKeys::Ident, result.Ident);
}

void TOPCUAClientTagForm::SelectButtonClick() {
    if (!FOPCServer) return;
    std::unique_ptr<TOPCBrowseForm> browse;
    const TOPCUAItem* item = ChooseItem<TOPCUAItem>(this, *FOPCServer, browse);
    if (!item) return;
    // The edits write what they are given as the user's typing would.
    NamespaceEdit->setValue(item->FIndex);
    // Stored directly as well, because the box signals only when its text changes, and an index it
    // already shows would bring no write.
    OPCClientFormsSet(Tag(), OPCUAClientTagKeys::NameSpace, std::to_string(item->FIndex));
    // The type is stored before the identifier, which is converted by the tag's current type.
    // Under the numeric type "Plant.T" would be refused and the old number kept.
    OPCClientFormsSet(Tag(), OPCUAClientTagKeys::IdentType,
                      std::to_string(item->FIdType != 0 ? uaitString : uaitNumber));
    OPCClientFormsRefill(*this, {OPCClientTagFormNames::IdentType});
    IdentEdit->setText(Q(VarToStr(item->FIdent)));
    // Setting a text equal to the shown one sends no signal, yet the type may have changed; the
    // explicit call converts the identifier in that case too.
    IdentEditChange();
    findChild<QLineEdit*>(TTagForm::NameEditName)->setText(Q(item->FBrowseID));
    // The value type, access and description of an existing tag stay as they are.
    if (!GetNewTag()) return;
    OPCClientFormsTakeItem(*this, item->FDataType, item->FAccessType, item->FDescription);
}

void RegisterOPCClientForms() {
    // The initialiser of a local static runs once, so later calls find the creators already
    // registered.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtOPCDAServer, TDeviceForm::FormCreator<TOPCDAClientDeviceForm>());
        TDeviceForm::AddFormCreator(dtOPCUAServer, TDeviceForm::FormCreator<TOPCUAClientDeviceForm>());
        TGroupEditForm::AddFormCreator(
            dtOPCDAServer,
            [](QWidget* owner, TDevice*, TGroup& group, bool readOnly) -> std::unique_ptr<TModalForm> {
                // The device is left unnamed in this creator since a DA group's OK hands nothing
                // down; the OPC UA creator below passes it on for that purpose.
                auto form = std::make_unique<TOPCDAGroupEditForm>(owner, group);
                form->SetReadOnly(readOnly);
                return form;
            });
        TGroupEditForm::AddFormCreator(
            dtOPCUAServer,
            [](QWidget* owner, TDevice* device, TGroup& group, bool readOnly) -> std::unique_ptr<TModalForm> {
                auto form = std::make_unique<TOPCUAGroupEditForm>(owner, group, device);
                form->SetReadOnly(readOnly);
                return form;
            });
        TTagForm::AddFormCreator(dtOPCDAServer, TTagForm::FormCreator<TOPCDAClientTagForm>());
        TTagForm::AddFormCreator(dtOPCUAServer, TTagForm::FormCreator<TOPCUAClientTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
