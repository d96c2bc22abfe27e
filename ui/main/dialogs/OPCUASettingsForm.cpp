/*
 * Edits a copy of the first OPC UA server's settings and writes it back only when the dialog is
 * accepted. EditOPCUASettings loads the copy into the form, runs it modally and assigns it back
 * after OK. A static table describes the fields and binds them to that copy, so an edit reaches it
 * at once and FieldChanged then refreshes what depends on it. Creating a certificate takes a
 * separate path: the key size is asked for, a replaceable maker runs on a worker thread, and
 * CertificateDone restores the dialog and reports a failure. Cancel does not undo a certificate
 * already made.
 */
#include "ui/main/dialogs/OPCUASettingsForm.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <string_view>
#include <utility>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/base/PasswordEdit.h"
#include "ui/base/WaitCursor.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/main/dialogs/ServerSettingsRules.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;
using TOPCUASettingsRow = TFieldRowOf<TOPCUAServer>;

constexpr const char* OPCUASettingsLoginBox = "LoginGroupBox";
constexpr const char* OPCUASettingsPolicyBox = "PolicyGroupBox";
constexpr const char* OPCUASettingsPasswordLogin = "OPCUAPasswordCheckBox";

// The key ties a row to its setting. A row with a null key has to bring its own Get and Set, as
// the account rows do.
TOPCUASettingsRow OPCUASettingsRow(const char* box, const char* name, TFieldKind kind, const char* caption,
                                   const char* key) {
    return SettingRow<TOPCUAServer>(nullptr, box, name, kind, caption, key, TApplyMode::amImmediate);
}

TOPCUASettingsRow OPCUASettingsBox(const char* name, const char* caption) {
    return BoxRow<TOPCUAServer>(nullptr, name, caption);
}

// A field of the first account (the only one the dialog shows): none when password login is off.
TOPCUASettingsRow OPCUASettingsAccountRow(const char* name, TFieldKind kind, const char* caption,
                                          std::string TOPCUAServer::TAccount::*field) {
    TOPCUASettingsRow row = OPCUASettingsRow(OPCUASettingsLoginBox, name, kind, caption, nullptr);
    // There is no key to find an account's field by, so the row drops its scope and works through
    // the two functions below. They capture the member pointer by value, because they outlive this
    // call.
    row.Binding.Scope = nullptr;
    // With no accounts the edit shows an empty string. The test has to come first, since front()
    // on an empty list is undefined.
    row.Binding.Get = [field](const TOPCUAServer& s) {
        return TSettingValue(s.FAccounts.empty() ? std::string() : s.FAccounts.front().*field);
    };
    // Text that arrives while there is no account is dropped, so writing to an edit cannot bring a
    // deleted account back.
    row.Binding.Set = [field](TOPCUAServer& s, const TSettingValue& v) {
        if (!s.FAccounts.empty()) s.FAccounts.front().*field = std::get<std::string>(v);
    };
    row.Enabled = [](const TOPCUAServer& s) { return s.FPasswordEnable; };
    return row;
}

// Account rows are recognised by having a Get of their own. Another row given its own Get would
// also be refilled whenever the password box changes.
bool OPCUASettingsIsAccountRow(std::size_t row) {
    return static_cast<bool>(OPCUASettingsFormTable().Fields[row].Binding.Get);
}

// Where a control of a box stands in the box's grid.
struct TOPCUAGridPlace {
    const char* Name;
    // The spans default to one cell. For example, {"OPCUALoginEdit", 1, 2, 1, 2} stands in row 1
    // and covers columns 2 and 3.
    int Row, Column, Rows = 1, Columns = 1;
    Qt::Alignment Align = {};
};

// Lays a box's controls (and the labels named after them) out on a grid instead of one column.
QGridLayout* OPCUASettingsRegrid(QWidget& box, std::initializer_list<TOPCUAGridPlace> places) {
    // A widget can hold only one layout, so the old one has to go before the grid is installed.
    // Deleting a layout leaves the widgets it arranged alive.
    delete box.layout();
    auto* grid = new QGridLayout(&box);
    // A name that is not a direct child of the box is skipped silently. A control of the box that
    // is not listed here ends up in no layout, so a new table row in a regridded box needs a place
    // as well.
    for (const TOPCUAGridPlace& place : places)
        if (auto* widget = box.findChild<QWidget*>(place.Name, Qt::FindDirectChildrenOnly))
            grid->addWidget(widget, place.Row, place.Column, place.Rows, place.Columns, place.Align);
    return grid;
}

// The maker used when no other has been set. It runs on a worker thread, so it must not touch
// widgets.
bool LibraryCertificate(const std::string& folder, bool key2048, std::string& reason) {
    const std::u16string root = Utf8ToUtf16(folder);
    return CreateSertificate(root.c_str(), 1, key2048 ? 1 : 0, &reason);
}

// Empty until SetCertificateMaker is called, which CreateCertificate takes to mean the library's
// maker.
TCertificateMaker& Maker() {
    static TCertificateMaker maker;
    return maker;
}
}  // namespace

// Hands back the previous maker so that the caller can restore it. Passing an empty one returns to
// the library's.
TCertificateMaker SetCertificateMaker(TCertificateMaker maker) {
    return std::exchange(Maker(), std::move(maker));
}

TUAKeySizeForm::TUAKeySizeForm(QWidget* owner) : TModalForm(owner) {
    SetFixedBorder(true);
    setWindowTitle(Q(OPCUASettingsTexts::KeySizeCaption));
    FKey2048 = new QRadioButton(Q(OPCUASettingsTexts::Key2048));
    FKey2048->setObjectName("Key2048RadioButton");
    FKey2048->setToolTip(Q(OPCUASettingsTexts::Key2048Hint));
    FKey2048->setChecked(true);
    // Needs no member of its own: both buttons get this form as their parent through the layout,
    // which makes them exclusive, so 2048 unchecked means 4096.
    auto* key4096 = new QRadioButton(Q(OPCUASettingsTexts::Key4096));
    key4096->setObjectName("Key4096RadioButton");
    key4096->setToolTip(Q(OPCUASettingsTexts::Key4096Hint));
    QPushButton* ok = MakeButton("OkButton", OPCUASettingsTexts::KeyOk);
    QPushButton* cancel = MakeButton("CancelButton", OPCUASettingsTexts::Cancel);
    connect(ok, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FKey2048);
    layout->addWidget(key4096);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

bool TUAKeySizeForm::Key2048() const {
    return FKey2048->isChecked();
}

// Built on the first call and shared from then on. The row numbers that the panel passes to
// FieldChanged are positions in its Fields list.
const TFormTableOf<TOPCUAServer>& OPCUASettingsFormTable() {
    static const TFormTableOf<TOPCUAServer> table = [] {
        using namespace OPCUASettingsTexts;
        using K = TFieldKind;
        TFormTableOf<TOPCUAServer> t;
        t.Caption = Caption;
        // Password login off deletes every account; on gives an entry without one an empty account.
        TOPCUASettingsRow passwordLogin = OPCUASettingsRow(OPCUASettingsLoginBox, OPCUASettingsPasswordLogin,
                                                           K::fkCheck, nullptr, "password");
        // FPasswordEnable already holds the new state when this runs. Ticking the box again does
        // not recover the deleted logins; only cancelling the dialog keeps them in the
        // configuration.
        passwordLogin.AfterChange = [](TOPCUAServer& s) { SetPasswordLogin(s, s.FPasswordEnable); };
        TOPCUASettingsRow path = OPCUASettingsRow(OPCUASettingsLoginBox, "OPCUACertificatePathEdit",
                                                  K::fkText, nullptr, "certpath");
        path.Hint = PathHint;
        path.Enabled = [](const TOPCUAServer& s) { return s.FCertificateEnable; };
        TOPCUASettingsRow acceptAll =
            OPCUASettingsRow(nullptr, "AcceptAllCeritificatesCheckBox", K::fkCheck, AcceptAll, "acceptall");
        acceptAll.Hint = AcceptAllHint;
        TOPCUASettingsRow port = OPCUASettingsRow(nullptr, "OPCUATCPPortEdit", K::fkInteger, Port, "port");
        port.Hint = PortHint;
        // Adds only the lower limit, which refuses "-1". A number that is too large, such as
        // 70000, is refused with the range message without a rule from this table.
        port.Rule = TFieldRule::NonNegative();
        t.Fields = {
            OPCUASettingsBox(OPCUASettingsLoginBox, LoginGroup),
            OPCUASettingsRow(OPCUASettingsLoginBox, "OPCUAAnonimCheckBox", K::fkCheck, Anonymous, "anonimus"),
            passwordLogin,
            OPCUASettingsAccountRow("OPCUALoginEdit", K::fkText, Login, &TOPCUAServer::TAccount::Login),
            OPCUASettingsAccountRow("OPCUAPasswordEdit", K::fkPassword, Password,
                                    &TOPCUAServer::TAccount::Password),
            OPCUASettingsRow(OPCUASettingsLoginBox, "OPCUACertificateCheckBox", K::fkCheck, Certificates,
                             "certificate"),
            path,
            OPCUASettingsBox(OPCUASettingsPolicyBox, PolicyGroup),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "OPCUANoneSecurityCheckBox", K::fkCheck, PolicyNone,
                             "policynone"),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "OPCBASIC128RSA15SecurityCheckBox", K::fkCheck,
                             PolicyBasic128Rsa15, "policyb128r15"),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "OPCUABASIC256SecurityCheckBox", K::fkCheck,
                             PolicyBasic256, "policyb256"),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "OPCUABASIC256SHA256SecurityCheckBox", K::fkCheck,
                             PolicyBasic256Sha256, "policyb256s256"),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "OPCUAAES128SHA256RSAOAEPSecurityCheckBox", K::fkCheck,
                             PolicyAes128, "policya126s256aep"),
            OPCUASettingsRow(OPCUASettingsPolicyBox, "Aes256Sha256RsaPssCheckBox", K::fkCheck, PolicyAes256,
                             "policya256s256pss"),
            acceptAll,
            port,
            OPCUASettingsRow(nullptr, "RootNameEdit", K::fkText, RootName, "root"),
        };
        return t;
    }();
    return table;
}

TOPCUASettings::TOPCUASettings(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(OPCUASettingsTexts::Caption));

    TTablePanel::TOptions options;
    // FieldChanged uses FPathButton, which is made only further down, so the panel must not report
    // a change before that. The fields are not filled until the first show.
    options.OnFieldChanged = [this](std::size_t row) { FieldChanged(row); };
    const TFormTableOf<TOPCUAServer>& table = OPCUASettingsFormTable();
    // The panel is given access to FServer, the form's own copy, and never to the configured
    // entry. That is what lets Cancel drop the edits.
    FFields = new TTablePanel(
        this, table,
        std::make_unique<TFieldSourceOf<TOPCUAServer>>(table.Fields, [this] { return &FServer; }),
        std::move(options));
    // The folder edit has no label of its own: its hint names it while it is empty.
    FFields->findChild<QLineEdit*>("OPCUACertificatePathEdit")
        ->setPlaceholderText(Q(OPCUASettingsTexts::PathHint));
    // The result of the lookup is used without a check, so this name has to stay the same as in
    // the table.
    ShowAsPassword(*FFields->findChild<QLineEdit*>("OPCUAPasswordEdit"));
    FPathButton = MakeButton("OPCUACertificatePathButton", OPCUASettingsTexts::Browse);
    FPathButton->setFixedWidth(30);
    connect(FPathButton, &QPushButton::clicked, this, [this] {
        // The picker starts from the path now in the edit. If no folder comes back the path stays
        // as it was; otherwise setting the text stores it in FServer as typing would.
        auto* path = FFields->findChild<QLineEdit*>("OPCUACertificatePathEdit");
        if (const auto folder =
                FileDialogs().ChooseFolder(OPCUASettingsTexts::FolderCaption, path->text().toStdString()))
            path->setText(Q(*folder));
    });
    // The password box stands beside the login and password it governs; the policies in two columns.
    QWidget* logins = FFields->FindContainer(OPCUASettingsLoginBox);
    // The button is not a table row, so it is made a child of the box by hand. OPCUASettingsRegrid
    // searches only direct children and would otherwise not find it.
    FPathButton->setParent(logins);
    QGridLayout* loginGrid =
        OPCUASettingsRegrid(*logins, {{"OPCUAAnonimCheckBox", 0, 0, 1, 4},
                                      {OPCUASettingsPasswordLogin, 1, 0, 2, 1, Qt::AlignVCenter},
                                      {"OPCUALoginEditLabel", 1, 1},
                                      {"OPCUALoginEdit", 1, 2, 1, 2},
                                      {"OPCUAPasswordEditLabel", 2, 1},
                                      {"OPCUAPasswordEdit", 2, 2, 1, 2},
                                      {"OPCUACertificateCheckBox", 3, 0, 1, 4},
                                      {"OPCUACertificatePathEdit", 4, 0, 1, 3},
                                      {"OPCUACertificatePathButton", 4, 3}});
    // Column 2 takes the spare width, so the edits grow while the labels and the folder button
    // keep their size.
    loginGrid->setColumnStretch(2, 1);
    OPCUASettingsRegrid(*FFields->FindContainer(OPCUASettingsPolicyBox),
                        {{"OPCUANoneSecurityCheckBox", 0, 0},
                         {"OPCBASIC128RSA15SecurityCheckBox", 1, 0},
                         {"OPCUABASIC256SecurityCheckBox", 2, 0},
                         {"OPCUABASIC256SHA256SecurityCheckBox", 0, 1},
                         {"OPCUAAES128SHA256RSAOAEPSecurityCheckBox", 1, 1},
                         {"Aes256Sha256RsaPssCheckBox", 2, 1}});

    FCreateButton = MakeButton("CreateSertificateButton", OPCUASettingsTexts::CreateCertificate);
    connect(FCreateButton, &QPushButton::clicked, this, [this] { CreateCertificate(); });
    // The watcher belongs to the form's thread and signals there, so CertificateDone may touch
    // widgets. It is connected here, before a future is set, so the end of a creation cannot be
    // missed.
    connect(&FCreation, &QFutureWatcher<std::optional<std::string>>::finished, this,
            [this] { CertificateDone(); });

    QPushButton* ok = MakeButton("OkButton", OPCUASettingsTexts::Ok);
    QPushButton* cancel = MakeButton("CancelButton", OPCUASettingsTexts::Cancel);
    // Goes to the form's own Accept, which checks the settings first, and not straight to
    // QDialog's accept().
    connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(FCreateButton);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FFields);
    layout->addLayout(buttons);
    resize(460, sizeHint().height());
}

TOPCUASettings::~TOPCUASettings() {
    // A creation still running finishes on its own; its result is no longer wanted.
    FCreation.disconnect(this);
}

void TOPCUASettings::showEvent(QShowEvent* event) {
    // Filling waits for the first show because callers assign FServer after the constructor has
    // run. The flag keeps a later show from filling the fields again.
    if (!FFilled) {
        FFilled = true;
        Fill();
    }
    TModalForm::showEvent(event);
}

void TOPCUASettings::Fill() {
    FFields->Fill();
    FFields->RefreshStates();
    EnableCertificatePath();
}

// When the password box is the field that changed, the account list has already been rebuilt, so
// the refill shows the new first account. Only the account rows are filled again and the other
// edits are left alone.
void TOPCUASettings::FieldChanged(std::size_t row) {
    const std::string_view name = OPCUASettingsFormTable().Fields[row].Name;
    // The accounts follow the password box: the edits show the first one again.
    if (name == OPCUASettingsPasswordLogin) FFields->Fill(OPCUASettingsIsAccountRow);
    EnableCertificatePath();
}

// The folder button is not in the table and has no Enabled rule there, so it is kept in step by
// hand with the flag that governs the path edit.
void TOPCUASettings::EnableCertificatePath() {
    FPathButton->setEnabled(FServer.FCertificateEnable);
}

void TOPCUASettings::Accept() {
    // The check sees FServer and not the edits' text. An empty answer means that nothing stands
    // against closing; otherwise the dialog stays open with its edits kept.
    const std::string refusal = OPCUASettingsRefusal(FServer);
    if (refusal.empty()) {
        accept();
        return;
    }
    Messages().Error(windowTitle().toStdString(), refusal);
}

void TOPCUASettings::CreateCertificate() {
    const std::string folder = GetOPCUACertificatesRoot();
    TUAKeySizeForm keySize(this);
    {
        TRegisteredDialog registered(keySize);
        // The running flag is read after the answer, so a run that began while the question was
        // open also stops the creation. The form itself is declared outside this block because its
        // choice is read afterwards.
        if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return;
    }
    const bool key2048 = keySize.Key2048();
    // The library call blocks until the key exists (seconds for 4096 bits): the dialog waits, disabled
    // but drawn, while it runs elsewhere.
    const TCertificateMaker maker = Maker() ? Maker() : TCertificateMaker(LibraryCertificate);
    // Kept so that CertificateDone can put the caption back after the waiting text.
    FCreateCaption = FCreateButton->text();
    FCreateButton->setText(Q(OPCUASettingsTexts::Wait));
    // Held by a member because the wait goes on after this function returns; CertificateDone ends
    // it.
    FWaitCursor = std::make_unique<TWaitCursor>();
    // Disabling the form stops OK, Cancel and a second creation, and the next call keeps the
    // window from being closed in the meantime.
    setEnabled(false);
    SetEnableClose(false);
    // Everything is captured by value and nothing refers to the form, so the work can outlive the
    // dialog.
    FCreation.setFuture(QtConcurrent::run([maker, folder, key2048]() -> std::optional<std::string> {
        std::string reason;
        // An exception that got out would be stored in the future and thrown again by result() in
        // CertificateDone. Here it becomes an ordinary failure, with whatever reason is known.
        try {
            if (maker(folder, key2048, reason)) return std::nullopt;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
        // Only nullopt means success. An empty string is still a failure, just one without a
        // reason.
        return reason;
    }));
}

void TOPCUASettings::CertificateDone() {
    // The caption, the cursor and the input are restored before any error is shown, so the waiting
    // state does not last while the message is up.
    FCreateButton->setText(FCreateCaption);
    FWaitCursor.reset();
    setEnabled(true);
    SetEnableClose(true);
    // A value here means failure. With an empty reason the message is the general text alone; with
    // "X" it is that text, a line break and X.
    if (const std::optional<std::string> failed = FCreation.result())
        Messages().Error(windowTitle().toStdString(),
                         failed->empty()
                             ? std::string(ServerSettingsTexts::CertificateFailed)
                             : std::string(ServerSettingsTexts::CertificateFailed) + "\n" + *failed);
}

bool EditOPCUASettings(QWidget* owner, const std::function<void()>& changed) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    TOPCUASettings form(owner);
    auto& servers = config->GetOPCUAServers();
    // This has to come before Exec, since showing the form fills the fields from FServer. With no
    // server configured the form starts from a default-constructed one.
    if (servers.GetCount() > 0) form.Server().Assign(*servers.GetItem(0));
    TRegisteredDialog registered(form);
    if (registered.Exec() != QDialog::Accepted) return false;
    // A missing server is added only after OK, so cancelling leaves the list empty.
    if (servers.GetCount() == 0) servers.Add(std::make_unique<TOPCUAServer>());
    servers.GetItem(0)->Assign(form.Server());
    // Called once the entry holds the new settings, so the callback can already read them. It may
    // be empty.
    if (changed) changed();
    return true;
}

}  // namespace orvik
