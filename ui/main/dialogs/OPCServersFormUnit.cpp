/*
 * Lets the user edit the OPC connections of the configuration on copies, which replace the
 * originals only on OK. The dialog clones the target list into its own list, and each row carries
 * the address of its clone. Selecting a row deletes the current settings panel and builds the one
 * for the connection's kind. A panel writes each accepted change straight into the clone and
 * reports names and hosts back so that the row follows. A panel must therefore be deleted before
 * the connection it refers to, and filling one must not look like input from the user.
 */
#include "ui/main/dialogs/OPCServersFormUnit.h"
#include "ui/base/FormWidgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdint>
#include <exception>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "foundation/Exceptions.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/base/PasswordEdit.h"
#include "ui/base/WaitCursor.h"
#include "ui/forms/common/FieldTable.h"
#include "ui/main/dialogs/OPCServersRules.h"
#include "ui/main/dialogs/ServerSettingsRules.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
// A client's number: zero or more, within 32 bits, checked as every settings field is.
const TFieldLook& OPCServersNumberLook() {
    // Built on the first use and shared by the number edits of all panels. It is constant, so no
    // panel can change the rule for another.
    static const TFieldLook look = [] {
        TFieldLook l;
        l.Kind = TFieldKind::fkInteger;
        l.Rule = TFieldRule::NonNegative();
        return l;
    }();
    return look;
}

using forms::MakeButton;
using forms::MakeLabel;
using forms::Q;

void SetText(QLineEdit* edit, const std::string& text) {
    // Without the blocker textChanged would run the edit's handler. That would write the value
    // back, and for the name it would refuse the connection's own name, which is already in the
    // list.
    const QSignalBlocker blocker(edit);
    edit->setText(Q(text));
}

TOPCServerClient* ServerOf(const QTreeWidgetItem* row) {
    // AddServer stores the address as a quintptr in the first column's user role. The row does not
    // own the connection, so the result is good only while the dialog's list still holds it.
    return reinterpret_cast<TOPCServerClient*>(row->data(0, Qt::UserRole).value<quintptr>());
}

// A copy of the connection's kind with all its settings; its identity kept or new.
std::unique_ptr<TOPCServerClient> CloneServer(const TOPCServerClient& source, bool newIdentity) {
    std::unique_ptr<TUniqueObject> made = source.CloneSelf(newIdentity);
    auto* client = dynamic_cast<TOPCServerClient*>(made.get());
    // If the clone is not a connection, made still owns it and destroys it here.
    if (!client) return nullptr;
    // Released only after the cast has succeeded, so the object has one owner at each step.
    // Nothing between this line and the next can throw.
    made.release();
    std::unique_ptr<TOPCServerClient> copy(client);
    copy->FType = source.FType;
    return copy;
}
}  // namespace

void TDropDownComboBox::showPopup() {
    // Called before the base class opens the list, so that the popup is laid out with the items
    // that the callback has just put in.
    if (OnDropDown) OnDropDown();
    QComboBox::showPopup();
}

// ---- the panels ----

TOPCServerPanel::TOPCServerPanel(QWidget* owner, QWidget& parent, TOPCServerClient& client,
                                 const TOPCServersList& servers)
    : TEmbeddedForm(owner, parent), FClient(client), FServers(servers) {}

// Checks the whole text at each change. The list it checks against includes the connection being
// edited, so its own stored name typed in another case of Latin letters is refused too, such as
// "srv" for "Srv".
QLineEdit* TOPCServerPanel::MakeNameEdit() {
    auto* edit = new QLineEdit;
    edit->setObjectName("NameEdit");
    connect(edit, &QLineEdit::textChanged, this, [this, edit](const QString& text) {
        // The mark of the previous text is removed first, so that each text is judged anew and an
        // accepted one ends up unmarked.
        MarkValid(*edit);
        const std::string name = text.toStdString();
        if (const std::string refusal = ServerNameRefusal(FServers, name); !refusal.empty()) {
            MarkInvalid(*edit, refusal);
            return;
        }
        // Reached only by an accepted name. After a refusal both the connection and its row keep
        // the name they had.
        FClient.SetName(name);
        if (OnNameChange) OnNameChange(name);
    });
    FNameEdit = edit;
    return edit;
}

QPlainTextEdit* TOPCServerPanel::MakeDescrMemo() {
    auto* memo = new QPlainTextEdit;
    memo->setObjectName("DescrMemo");
    // Tab moves on to the next control instead of being typed into the description.
    memo->setTabChangesFocus(true);
    connect(memo, &QPlainTextEdit::textChanged, this,
            [this, memo] { FClient.SetDescription(memo->toPlainText().toStdString()); });
    FDescrMemo = memo;
    return memo;
}

// Serves both kinds: the DA panel passes the name of its computer edit and the UA panel that of
// its endpoint edit. Either text is stored as the connection's host and sent to the address column
// unchecked.
QLineEdit* TOPCServerPanel::MakeHostEdit(const char* name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string host = text.toStdString();
        FClient.SetHost(host);
        if (OnHostChange) OnHostChange(host);
    });
    return edit;
}

TOPCDAClientForm::TOPCDAClientForm(QWidget* owner, QWidget& parent, TOPCDAServerClient& client,
                                   const TOPCServersList& servers)
    : TOPCServerPanel(owner, parent, client, servers), FDAClient(client) {
    setObjectName("OPCDAClientForm");
    QLineEdit* name = MakeNameEdit();
    FProgIDBox = new TDropDownComboBox;
    FProgIDBox->setObjectName("ProgIDComboBox");
    FProgIDBox->setEditable(true);
    // Pressing Enter on a typed ProgID must not add it to the list, which holds search results
    // only.
    FProgIDBox->setInsertPolicy(QComboBox::NoInsert);
    FProgIDBox->OnDropDown = [this] { FillProgIDs(); };
    connect(FProgIDBox, &QComboBox::editTextChanged, this,
            [this](const QString& text) { ProgIDChanged(text); });
    // ProgIDChanged reads this edit, so the ProgID text must not change before this line. The
    // constructor therefore sets no values and leaves that to ShowSettings.
    FHostEdit = MakeHostEdit("HostEdit");
    QPlainTextEdit* descr = MakeDescrMemo();
    FSyncBox = new QCheckBox(Q(OPCServersTexts::SyncOnly));
    FSyncBox->setObjectName("SyncCheckBox");
    connect(FSyncBox, &QCheckBox::toggled, this, [this](bool checked) { FDAClient.SetUseSyncOnly(checked); });

    auto* form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->addRow(MakeLabel("Name", OPCServersTexts::Name, name), name);
    form->addRow(MakeLabel("ProgID", OPCServersTexts::ProgID, FProgIDBox), FProgIDBox);
    form->addRow(MakeLabel("Host", OPCServersTexts::Host, FHostEdit), FHostEdit);
    form->addRow(MakeLabel("Descr", OPCServersTexts::Description, descr), descr);
    form->addRow(FSyncBox);
}

// Copies the connection into the controls with their signals blocked. Each blocker covers the one
// control being set, so the handlers work again as soon as the fill is over.
void TOPCDAClientForm::ShowSettings() {
    SetText(FNameEdit, FDAClient.GetName());
    {
        const QSignalBlocker blocker(FProgIDBox);
        FProgIDBox->setEditText(Q(FDAClient.GetProgID()));
    }
    SetText(FHostEdit, FDAClient.GetHost());
    {
        const QSignalBlocker blocker(FDescrMemo);
        FDescrMemo->setPlainText(Q(FDAClient.GetDescription()));
    }
    const QSignalBlocker blocker(FSyncBox);
    FSyncBox->setChecked(FDAClient.GetUseSyncOnly());
}

void TOPCDAClientForm::FillProgIDs() {
    const TWaitCursor wait;
    // clear() empties the edit and the first item added becomes its text. Unblocked, both would
    // reach ProgIDChanged and overwrite the stored ProgID with values that the user did not
    // choose.
    const QSignalBlocker blocker(FProgIDBox);
    FProgIDBox->clear();
    try {
        for (const std::string& progID : ListProgIDs(FHostEdit->text().toStdString()))
            FProgIDBox->addItem(Q(progID));
    } catch (...) {
        // A host that cannot be searched lists nothing; the user may still type a ProgID.
        Messages().Error(QApplication::applicationDisplayName().toStdString(),
                         ExceptionMessage(std::current_exception()));
    }
    // Puts the stored ProgID back after the list has changed the text, on the failure path too. A
    // stored "Old.Server.1" thus stays shown even when the search did not find it.
    FProgIDBox->setEditText(Q(FDAClient.GetProgID()));
}

void TOPCDAClientForm::ProgIDChanged(const QString& text) {
    MarkValid(*FProgIDBox);
    const std::string progID = text.toStdString();
    // The answer depends on the host as well: the program's own ProgID is refused for this
    // computer and accepted for another one. A refused text is marked and the stored ProgID stays.
    if (const std::string refusal = ProgIDRefusal(progID, FHostEdit->text().toStdString());
        !refusal.empty()) {
        MarkInvalid(*FProgIDBox, refusal);
        return;
    }
    FDAClient.SetProgID(progID);
}

TOPCUAClientForm::TOPCUAClientForm(QWidget* owner, QWidget& parent, TOPCUAServerClient& client,
                                   const TOPCServersList& servers)
    : TOPCServerPanel(owner, parent, client, servers), FUAClient(client) {
    setObjectName("OPCUAClientForm");
    auto* pages = new QTabWidget;
    pages->setObjectName("PageControl");

    // The name, the session, the description and the endpoint.
    auto* general = new QWidget;
    general->setObjectName("GeneralSheet");
    QLineEdit* name = MakeNameEdit();
    // The edits made by TextEdit and NumberEdit are tied to a field of the connection by a pointer
    // to member, so one handler serves many fields.
    FSessionEdit = TextEdit("SessionEdit", &TOPCUAServerClient::FSession);
    QPlainTextEdit* descr = MakeDescrMemo();
    FUriEdit = MakeHostEdit("UriEdit");
    auto* generalForm = new QFormLayout(general);
    generalForm->addRow(MakeLabel("Name", OPCServersTexts::Name, name), name);
    generalForm->addRow(MakeLabel("Session", OPCServersTexts::Session, FSessionEdit), FSessionEdit);
    generalForm->addRow(MakeLabel("Descr", OPCServersTexts::Description, descr), descr);
    generalForm->addRow(MakeLabel("Uri", OPCServersTexts::Uri, FUriEdit), FUriEdit);
    pages->addTab(general, Q(OPCServersTexts::GeneralPage));

    // Security and the user's token.
    auto* connection = new QWidget;
    connection->setObjectName("ConnectionSheet");
    auto* security = new QGroupBox(Q(OPCServersTexts::SecurityGroup));
    security->setObjectName("SecurityGroupBox");
    FPolicyBox = new QComboBox;
    FPolicyBox->setObjectName("PolicyBox");
    // The position of an item is stored as the policy, so PolicyNames must keep the order of the
    // enumeration TUASecurityPolicy.
    for (const char* policy : PolicyNames) FPolicyBox->addItem(Q(policy));
    // activated is emitted for a choice by the user and not for setCurrentIndex, so ShowSettings
    // can set this box without a blocker.
    connect(FPolicyBox, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        FUAClient.FSecurePolicy = static_cast<TUASecurityPolicy>(index);
        ApplyModeRule();
    });
    // Two items until the first fill: a stored policy with the mode None shows "Sign & Encrypt".
    FModeBox = new QComboBox;
    FModeBox->setObjectName("ModeBox");
    FModeBox->addItems({Q(OPCServersTexts::ModeSign), Q(OPCServersTexts::ModeSignAndEncrypt)});
    connect(FModeBox, &QComboBox::activated, this, [this](int index) {
        // A box with one item holds just "None", which is no choice to store. With two items,
        // index 0 is Sign and index 1 is Sign & Encrypt.
        if (index >= 0 && FModeBox->count() > 1) ChooseMode(FUAClient, index);
    });
    auto* securityForm = new QFormLayout(security);
    securityForm->addRow(MakeLabel("Policy", OPCServersTexts::Policy, FPolicyBox), FPolicyBox);
    securityForm->addRow(MakeLabel("Mode", OPCServersTexts::Mode, FModeBox), FModeBox);

    auto* auth = new QGroupBox(Q(OPCServersTexts::AuthGroup));
    auth->setObjectName("AuthGroupBox");
    FAnonimusButton = new QRadioButton(Q(OPCServersTexts::Anonymous));
    FAnonimusButton->setObjectName("AnonimusButton");
    FLoginButton = new QRadioButton;
    FLoginButton->setObjectName("LoginButton");
    FCertificateButton = new QRadioButton;
    FCertificateButton->setObjectName("CertificateButton");
    // A change of button emits toggled twice, once for the button switched off and once for the
    // one switched on. Only the second stores its token. The init capture copies the token, since
    // a structured binding could not be captured directly in C++17.
    for (auto [button, token] : {std::pair{FAnonimusButton, utAnonymous}, std::pair{FLoginButton, utUsername},
                                 std::pair{FCertificateButton, utCertificate}})
        connect(button, &QRadioButton::toggled, this, [this, token = token](bool checked) {
            if (!checked) return;
            FUAClient.FUserToken = token;
            EnableTokenControls();
        });
    FLoginEdit = TextEdit("LoginEdit", &TOPCUAServerClient::FUserName);
    FPasswordEdit = TextEdit("PasswordEdit", &TOPCUAServerClient::FPassword);
    ShowAsPassword(*FPasswordEdit);
    FCertificateEdit = TextEdit("CertificateEdit", &TOPCUAServerClient::FCertificate);
    FCertificateEdit->setToolTip(Q(OPCServersTexts::CertificateHint));
    FPrivateKeyEdit = TextEdit("PrivateKeyEdit", &TOPCUAServerClient::FPrivateKey);
    FPrivateKeyEdit->setToolTip(Q(OPCServersTexts::PrivateKeyHint));
    auto* authGrid = new QGridLayout(auth);
    authGrid->addWidget(FAnonimusButton, 0, 0, 1, 3);
    authGrid->addWidget(FLoginButton, 1, 0);
    authGrid->addWidget(MakeLabel("Login", OPCServersTexts::Login, FLoginEdit), 1, 1);
    authGrid->addWidget(FLoginEdit, 1, 2);
    authGrid->addWidget(MakeLabel("Password", OPCServersTexts::Password, FPasswordEdit), 2, 1);
    authGrid->addWidget(FPasswordEdit, 2, 2);
    authGrid->addWidget(FCertificateButton, 3, 0);
    authGrid->addWidget(MakeLabel("Certificate", OPCServersTexts::Certificate, FCertificateEdit), 3, 1);
    // FileRow takes the edit into a row of its own and returns the button through its last
    // argument. EnableTokenControls uses both file buttons, so they must be set before it first
    // runs.
    authGrid->addWidget(FileRow(FCertificateEdit, "CertificateFileButton", FCertificateFileButton), 3, 2);
    authGrid->addWidget(MakeLabel("PrivateKey", OPCServersTexts::PrivateKey, FPrivateKeyEdit), 4, 1);
    authGrid->addWidget(FileRow(FPrivateKeyEdit, "PrivateKeyFileButton", FPrivateKeyFileButton), 4, 2);
    authGrid->setColumnStretch(2, 1);
    auto* connectionLayout = new QVBoxLayout(connection);
    connectionLayout->addWidget(security);
    connectionLayout->addWidget(auth);
    connectionLayout->addStretch(1);
    pages->addTab(connection, Q(OPCServersTexts::ConnectionPage));

    // Time-outs, periods and request sizes.
    auto* additional = new QWidget;
    additional->setObjectName("AdditionalSheet");
    auto* additionalForm = new QFormLayout(additional);
    const std::pair<const char*, const char*> names[] = {
        {"SessionTimeoutEdit", OPCServersTexts::SessionTimeout},
        {"RespTimeoutEdit", OPCServersTexts::RespTimeout},
        {"CheckStatusPeriodEdit", OPCServersTexts::CheckStatusPeriod},
        {"ConnectPeriodEdit", OPCServersTexts::ConnectPeriod},
        {"MaxMonItemsEdit", OPCServersTexts::MaxMonItems},
        {"MaxItemsPerReadEdit", OPCServersTexts::MaxItemsPerRead}};
    // Matched with names by position: entry 1, for example, ties RespTimeoutEdit to FTimeout. A
    // field added or moved in one array needs the same change in the other.
    std::uint32_t TOPCUAServerClient::*const fields[] = {
        &TOPCUAServerClient::FSessionTimeout,     &TOPCUAServerClient::FTimeout,
        &TOPCUAServerClient::FCheckPeriod,        &TOPCUAServerClient::FReinitPeriod,
        &TOPCUAServerClient::FMaxMonItemsPerRead, &TOPCUAServerClient::FMaxItemsPerRead};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        QLineEdit* edit = NumberEdit(names[i].first, fields[i]);
        additionalForm->addRow(MakeLabel(names[i].first, names[i].second, edit), edit);
    }
    pages->addTab(additional, Q(OPCServersTexts::AdditionalPage));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages);
}

// The field takes each text as it is, with no check, so a handler run by a fill would only write
// the same value back.
QLineEdit* TOPCUAClientForm::TextEdit(const char* name, std::string TOPCUAServerClient::*field) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    connect(edit, &QLineEdit::textChanged, this,
            [this, field](const QString& text) { FUAClient.*field = text.toStdString(); });
    return edit;
}

QLineEdit* TOPCUAClientForm::NumberEdit(const char* name, std::uint32_t TOPCUAServerClient::*field) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    connect(edit, &QLineEdit::textChanged, this, [this, edit, field](const QString& text) {
        // The width limits the value to what the field can hold: 4294967295 passes and 4294967296
        // is refused. Without the limit the cast below would turn the latter into 0.
        const TRuleResult check =
            CheckFieldText(OPCServersNumberLook(), text.toStdString(), nullptr, TFieldWidth{0, UINT32_MAX});
        if (!check.Ok()) {
            // The refused text stays in the edit with its reason, and the field keeps the last
            // accepted number.
            MarkInvalid(*edit, check.Message);
            return;
        }
        MarkValid(*edit);
        FUAClient.*field = static_cast<std::uint32_t>(std::get<std::int64_t>(*check.Value));
    });
    // ShowSettings goes through this table to fill the number edits, so an edit made here needs no
    // line of its own there.
    FNumbers.emplace_back(edit, field);
    return edit;
}

QWidget* TOPCUAClientForm::FileRow(QLineEdit* edit, const char* buttonName, QPushButton*& button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    button = MakeButton(buttonName, OPCServersTexts::Browse);
    button->setFixedWidth(30);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, [edit] {
        // A cancelled file dialog gives no value and leaves the path as it was. A chosen file is
        // set with signals on, because it is the edit's handler that stores the path.
        if (const auto file = FileDialogs().OpenFile(TFileChoice{})) edit->setText(Q(*file));
    });
    return row;
}

void TOPCUAClientForm::ShowSettings() {
    SetText(FNameEdit, FUAClient.GetName());
    SetText(FSessionEdit, FUAClient.FSession);
    {
        const QSignalBlocker blocker(FDescrMemo);
        FDescrMemo->setPlainText(Q(FUAClient.GetDescription()));
    }
    SetText(FUriEdit, FUAClient.GetHost());
    FPolicyBox->setCurrentIndex(PolicyIndex(FUAClient.FSecurePolicy));
    // A token that is neither a login nor a certificate is shown as anonymous.
    QRadioButton* token = FUAClient.FUserToken == utUsername      ? FLoginButton
                          : FUAClient.FUserToken == utCertificate ? FCertificateButton
                                                                  : FAnonimusButton;
    {
        // Only the button being checked is blocked. The one that loses its check may still emit
        // toggled(false), which the handler ignores.
        const QSignalBlocker blocker(token);
        token->setChecked(true);
    }
    SetText(FLoginEdit, FUAClient.FUserName);
    SetText(FPasswordEdit, FUAClient.FPassword);
    SetText(FCertificateEdit, FUAClient.FCertificate);
    SetText(FPrivateKeyEdit, FUAClient.FPrivateKey);
    for (const auto& [edit, field] : FNumbers) SetText(edit, std::to_string(FUAClient.*field));
    // The blocked radio button did not enable its edits, so this is done directly, after the
    // button is set. The mode follows last, when the policy is already shown.
    EnableTokenControls();
    ApplyModeRule();
}

void TOPCUAClientForm::ApplyModeRule() {
    // The rule is told how many items the box holds now. One item means that the policy was None:
    // choosing Basic256 then gives two items and the mode Sign. With two items and a stored None,
    // Sign & Encrypt is shown and None stays stored.
    const TModeBox box = ModeRule(FUAClient, FModeBox->count());
    if (box.Refill) {
        const QSignalBlocker blocker(FModeBox);
        FModeBox->clear();
        for (const std::string& item : box.Items) FModeBox->addItem(Q(item));
        // The enabled state goes with the items, so it changes only when they do.
        FModeBox->setEnabled(box.Enabled);
    }
    // A negative index means that the rule has no item to select, and the box keeps its current
    // one.
    if (box.Index >= 0) FModeBox->setCurrentIndex(box.Index);
}

// Takes its answer from the radio buttons and not from the stored token, so the right button has
// to be checked before the call. For anonymous both groups are disabled. Disabling keeps the
// texts.
void TOPCUAClientForm::EnableTokenControls() {
    const bool login = FLoginButton->isChecked();
    const bool certificate = FCertificateButton->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(FLoginEdit), static_cast<QWidget*>(FPasswordEdit)})
        control->setEnabled(login);
    for (QWidget* control :
         {static_cast<QWidget*>(FCertificateEdit), static_cast<QWidget*>(FPrivateKeyEdit),
          static_cast<QWidget*>(FCertificateFileButton), static_cast<QWidget*>(FPrivateKeyFileButton)})
        control->setEnabled(certificate);
}

// ---- the protocol of a new server ----

TSelectOPCTypeForm::TSelectOPCTypeForm(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(OPCServersTexts::TypeCaption));
    SetFixedBorder(true);
    FServerTypeBox = new QComboBox;
    FServerTypeBox->setObjectName("ServerTypeBox");
    // CreateOPCServerClient decides by position: index 1 makes a UA connection and any other a DA
    // connection, so the order here must not change alone.
    FServerTypeBox->addItems({Q(OPCServersTexts::TypeDA), Q(OPCServersTexts::TypeUA)});
    FServerTypeBox->setCurrentIndex(0);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(MakeLabel("ServerType", OPCServersTexts::TypeLabel, FServerTypeBox));
    layout->addWidget(FServerTypeBox);
    layout->addLayout(forms::MakeOkCancelRow(*this, "OkButton", OPCServersTexts::Ok, "CancelButton",
                                             OPCServersTexts::Cancel));
    setMinimumWidth(260);
}

std::unique_ptr<TOPCServerClient> TSelectOPCTypeForm::CreateOPCServerClient(QWidget* owner) {
    TSelectOPCTypeForm form(owner);
    TRegisteredDialog registered(form);
    // A null result stands for Cancel. NewServer checks for it and then adds nothing.
    if (registered.Exec() != QDialog::Accepted) return nullptr;
    if (form.FServerTypeBox->currentIndex() == 1) return std::make_unique<TOPCUAServerClient>();
    return std::make_unique<TOPCDAServerClient>();
}

// ---- the dialog ----

TOPCDAClientsForm::TOPCDAClientsForm(QWidget* owner, TOPCServersList& target)
    : TModalForm(owner), FTarget(target) {
    setWindowTitle(Q(OPCServersTexts::Caption));

    FSettingsArea = new QWidget;
    FSettingsArea->setObjectName("SettingsPanel");
    // Wide enough for either panel, so the dialog keeps its size from one server to another.
    FSettingsArea->setMinimumWidth(480);
    auto* area = new QVBoxLayout(FSettingsArea);
    area->setContentsMargins(0, 0, 0, 0);

    namespace T = OPCServersTexts;
    const forms::TListDialogFrame frame = forms::MakeListDialogFrame(
        *this, *FSettingsArea,
        {.ListName = "ServersListView",
         .Columns = {{T::NameColumn, 100}, {T::TypeColumn, 40}, {T::AddressColumn, 200}},
         .Selection = QAbstractItemView::SingleSelection,
         .ListWidth = 360,
         .AddCaption = T::Add,
         .DeleteCaption = T::Delete,
         .DuplicateCaption = T::Duplicate,
         .OkCaption = T::Ok,
         .CancelCaption = T::Cancel,
         .Size = QSize(880, 440)});
    FList = frame.List;
    FDeleteButton = frame.DeleteButton;
    FDuplicateButton = frame.DuplicateButton;
    // Connected before the list is filled, so that selecting the first row at the end of the
    // constructor also builds its panel.
    connect(FList, &QTreeWidget::itemSelectionChanged, this, [this] { ShowSelected(); });
    // A null source makes NewServer ask for the kind. The duplicate button passes the selected
    // connection instead.
    connect(frame.AddButton, &QPushButton::clicked, this, [this] { NewServer(nullptr); });
    connect(frame.DeleteButton, &QPushButton::clicked, this, [this] { DeleteServer(); });
    connect(frame.DuplicateButton, &QPushButton::clicked, this, [this] {
        if (const TOPCServerClient* source = Selected()) NewServer(source);
    });
    connect(frame.OkButton, &QPushButton::clicked, this, [this] { Ok(); });
    connect(frame.CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });

    {
        // Keeps the handler quiet until the rows are complete, so no panel is built halfway
        // through.
        const QSignalBlocker blocker(FList);
        // The clones keep their identity, so after OK a lookup by GUID finds the edited connection
        // in place of the old one.
        for (std::size_t i = 0; i < target.GetCount(); ++i)
            if (auto copy = CloneServer(*target.GetServer(static_cast<long>(i)), false))
                AddServer(std::move(copy));
    }
    // Done outside the blocker on purpose: the change of selection runs ShowSelected, which builds
    // the first panel.
    if (FList->topLevelItemCount() > 0) FList->setCurrentItem(FList->topLevelItem(0));
    // An empty list causes no change of selection, so the buttons are disabled from here.
    EnableListButtons();
}

// Left to Qt, the panel would be deleted by the base class, after the member FServers is already
// destroyed, and it holds references into that list.
TOPCDAClientsForm::~TOPCDAClientsForm() {
    // The panel goes before the servers it edits.
    delete FPanel;
}

TOPCServerClient* TOPCDAClientsForm::Selected() const {
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    // Anything but exactly one selected row gives null, which the callers take as nothing to edit,
    // duplicate or delete.
    return rows.size() == 1 ? ServerOf(rows.front()) : nullptr;
}

void TOPCDAClientsForm::AddServer(std::unique_ptr<TOPCServerClient> server) {
    auto* row = new QTreeWidgetItem({Q(server->GetName()), Q(server->GetTypeString()), Q(server->GetHost())});
    // The address and the texts are read before the move in the next line, which leaves server
    // null. The list takes over the same object, so the stored address stays right.
    row->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(server.get())));
    FServers.Add(std::move(server));
    FList->addTopLevelItem(row);
}

void TOPCDAClientsForm::NewServer(const TOPCServerClient* source) {
    std::unique_ptr<TOPCServerClient> server;
    std::string name;
    if (!source) {
        server = TSelectOPCTypeForm::CreateOPCServerClient(this);
        if (!server) return;
        // The name is chosen while the new connection is still outside FServers, so it is compared
        // with the other connections only.
        name = NewServerName(FServers);
    } else {
        // A duplicate gets a new identity, because two connections with one GUID could not be told
        // apart by a lookup.
        server = CloneServer(*source, true);
        if (!server) return;
        name = DuplicateServerName(FServers, source->GetName());
    }
    server->SetName(name);
    AddServer(std::move(server));
    // The new row is the last one. Selecting it deletes the previous panel and shows the new
    // connection's settings.
    FList->setCurrentItem(FList->topLevelItem(FList->topLevelItemCount() - 1));
}

void TOPCDAClientsForm::DeleteServer() {
    const QList<QTreeWidgetItem*> rows = FList->selectedItems();
    if (rows.size() != 1) return;
    TOPCServerClient* server = ServerOf(rows.front());
    // The order matters: the panel goes first because it refers to the connection, then the row
    // that holds its address, then the connection itself.
    delete FPanel;
    FPanel = nullptr;
    {
        // Deleting the selected row changes the selection. Unblocked, ShowSelected would run in
        // the middle of the removal and build a panel that the next steps do not expect.
        const QSignalBlocker blocker(FList);
        delete rows.front();
        FServers.Remove(server);
        // Qt may move the selection to a neighbouring row, so it is cleared before the first row
        // is chosen.
        FList->clearSelection();
        if (FList->topLevelItemCount() > 0) FList->setCurrentItem(FList->topLevelItem(0));
    }
    // Called by hand, as the signals were blocked. With no rows left it builds no panel and
    // disables the buttons.
    ShowSelected();
}

void TOPCDAClientsForm::EnableListButtons() {
    const bool one = Selected() != nullptr;
    FDeleteButton->setEnabled(one);
    FDuplicateButton->setEnabled(one);
}

// Builds a new panel at each change of selection, so the controls and marks of the previous
// connection cannot carry over. Pointers to the old panel's controls are invalid afterwards.
void TOPCDAClientsForm::ShowSelected() {
    delete FPanel;
    FPanel = nullptr;
    EnableListButtons();
    TOPCServerClient* server = Selected();
    if (!server) return;
    // The kind is taken from the object itself and not from the text in the type column. A
    // connection of neither kind gets no panel.
    if (auto* da = dynamic_cast<TOPCDAServerClient*>(server))
        FPanel = new TOPCDAClientForm(this, *FSettingsArea, *da, FServers);
    else if (auto* ua = dynamic_cast<TOPCUAServerClient*>(server))
        FPanel = new TOPCUAClientForm(this, *FSettingsArea, *ua, FServers);
    else
        return;
    // Both callbacks look up the selected row when they are called. The panel exists only while
    // its row is selected, so that is the row of the connection being edited.
    FPanel->OnNameChange = [this](const std::string& name) {
        if (const QList<QTreeWidgetItem*> rows = FList->selectedItems(); rows.size() == 1)
            rows.front()->setText(0, Q(name));
    };
    FPanel->OnHostChange = [this](const std::string& host) {
        if (const QList<QTreeWidgetItem*> rows = FList->selectedItems(); rows.size() == 1)
            rows.front()->setText(2, Q(host));
    };
    // Filled before it is shown. The signals are blocked during the fill, so the callbacks set
    // above do not run for it.
    FPanel->ShowSettings();
    FPanel->show();
}

void TOPCDAClientsForm::Ok() {
    // A run started meanwhile uses the connections: they stay as they are.
    if (!AppState().GetRunning()) {
        ApplyOPCServers(FServers, FTarget);
        // The dialog closes as accepted in both cases, so this flag is what tells the caller
        // whether the connections were replaced.
        FApplied = true;
    }
    accept();
}

// Returns true only if the edited connections are in place. Cancel, OK during a run and a missing
// configuration all give false, and changed is not called.
bool EditOPCDAServersSettings(QWidget* owner, const std::function<void()>& changed) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    TOPCDAClientsForm form(owner, config->GetOPCServers());
    TRegisteredDialog registered(form);
    if (registered.Exec() != QDialog::Accepted || !form.GetApplied()) return false;
    if (changed) changed();
    return true;
}

void RegisterOPCServersDialogs() {
    AddMainFormBinder("OPCServersDialogs", [](TMainForm& form) {
        form.BindCommand(TMainCommand::OPCServers, [&form] {
            // The configuration is marked as changed through the callback, so a cancelled dialog
            // leaves the mark as it was.
            EditOPCDAServersSettings(&form, [&form] { form.SetConfigChanged(true); });
        });
    });
}

}  // namespace orvik
