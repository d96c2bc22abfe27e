/*
 * Lets the user edit the settings of an OPC UA server and create its certificate. The dialog works
 * on its own copy, FServer: widgets write into it through their signals, and EditOPCUASettings
 * copies it back to the configuration only after the dialog is accepted. Data must be put into
 * Server() before the first show, because that is when Fill passes it to the widgets. Certificate
 * creation goes its own way: a worker thread runs the maker, and a future watcher brings the
 * result back to the dialog.
 */
#include "ui/main/OPCUASettingsForm.h"
#include "ui/base/FormWidgets.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OSUnit.h"
#include "opcua/NodeLib.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Marks.h"
#include "ui/base/Messages.h"
#include "ui/base/WaitCursor.h"
#include "ui/main/ServerSettingsRules.h"

namespace orvik {

namespace {
using forms::MakeButton;
using forms::Q;

QLabel* OPCUASettingsFormMakeLabel(const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(name);
    label->setBuddy(buddy);
    return label;
}

// The UTF-16 copy is a named local so that its buffer stays valid for the whole library call.
bool LibraryCertificate(const std::string& folder, bool key2048) {
    const std::u16string root = Utf8ToUtf16(folder);
    return CreateSertificate(root.c_str(), 1, key2048 ? 1 : 0);
}

// Holds the replacement for the library call. It starts empty, and an empty maker makes
// CreateCertificate use LibraryCertificate.
TCertificateMaker& Maker() {
    static TCertificateMaker maker;
    return maker;
}
}  // namespace

// Returns the previous maker, so the caller can put it back later; passing an empty one restores
// the library call.
TCertificateMaker SetCertificateMaker(TCertificateMaker maker) {
    return std::exchange(Maker(), std::move(maker));
}

// Both radio buttons end up with this dialog as parent, which makes them exclude each other. That
// is why only the 2048 button is kept as a field: when it is off, 4096 is chosen.
TUAKeySizeForm::TUAKeySizeForm(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(OPCUASettingsTexts::KeySizeCaption));
    FKey2048 = new QRadioButton(Q(OPCUASettingsTexts::Key2048));
    FKey2048->setObjectName("Key2048RadioButton");
    FKey2048->setToolTip(Q(OPCUASettingsTexts::Key2048Hint));
    FKey2048->setChecked(true);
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

TOPCUASettings::TOPCUASettings(QWidget* owner) : TModalForm(owner) {
    setWindowTitle(Q(OPCUASettingsTexts::Caption));

    auto* logins = new QGroupBox(Q(OPCUASettingsTexts::LoginGroup));
    logins->setObjectName("LoginGroupBox");
    FAnonymous =
        CheckField("OPCUAAnonimCheckBox", OPCUASettingsTexts::Anonymous, &TOPCUAServer::FAnonimusEnable);
    FPasswordBox = new QCheckBox;
    FPasswordBox->setObjectName("OPCUAPasswordCheckBox");
    // FServer is changed first, because EnableLogins and ShowAccount both read it.
    connect(FPasswordBox, &QCheckBox::toggled, this, [this](bool checked) {
        SetPasswordLogin(FServer, checked);
        EnableLogins();
        ShowAccount();
    });
    FLogin = new QLineEdit;
    FLogin->setObjectName("OPCUALoginEdit");
    // Only the first account is edited here. With no accounts the text is stored nowhere.
    connect(FLogin, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!FServer.FAccounts.empty()) FServer.FAccounts.front().Login = text.toStdString();
    });
    FPassword = new QLineEdit;
    FPassword->setObjectName("OPCUAPasswordEdit");
    FPassword->setEchoMode(QLineEdit::Password);
    connect(FPassword, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!FServer.FAccounts.empty()) FServer.FAccounts.front().Password = text.toStdString();
    });
    FCertificateBox = CheckField("OPCUACertificateCheckBox", OPCUASettingsTexts::Certificates,
                                 &TOPCUAServer::FCertificateEnable);
    // CheckField has already connected this box to its field, and Qt calls slots in the order of
    // connection, so EnableLogins sees the new FCertificateEnable.
    connect(FCertificateBox, &QCheckBox::toggled, this, [this] { EnableLogins(); });
    FPath = new QLineEdit;
    FPath->setObjectName("OPCUACertificatePathEdit");
    FPath->setToolTip(Q(OPCUASettingsTexts::PathHint));
    connect(FPath, &QLineEdit::textChanged, this,
            [this](const QString& text) { FServer.FCeritificatesPath = text.toStdString(); });
    FPathButton = MakeButton("OPCUACertificatePathButton", OPCUASettingsTexts::Browse);
    FPathButton->setFixedWidth(30);
    // Setting the text fires textChanged, and that handler stores the path in FServer. A choice
    // without a folder leaves both as they were.
    connect(FPathButton, &QPushButton::clicked, this, [this] {
        if (const auto folder =
                FileDialogs().ChooseFolder(OPCUASettingsTexts::FolderCaption, FPath->text().toStdString()))
            FPath->setText(Q(*folder));
    });
    auto* loginGrid = new QGridLayout(logins);
    loginGrid->addWidget(FAnonymous, 0, 0, 1, 4);
    loginGrid->addWidget(FPasswordBox, 1, 0, 2, 1, Qt::AlignVCenter);
    loginGrid->addWidget(OPCUASettingsFormMakeLabel("OPCUALoginLabel", OPCUASettingsTexts::Login, FLogin), 1,
                         1);
    loginGrid->addWidget(FLogin, 1, 2, 1, 2);
    loginGrid->addWidget(
        OPCUASettingsFormMakeLabel("OPCUAPasswordLabel", OPCUASettingsTexts::Password, FPassword), 2, 1);
    loginGrid->addWidget(FPassword, 2, 2, 1, 2);
    loginGrid->addWidget(FCertificateBox, 3, 0, 1, 4);
    loginGrid->addWidget(FPath, 4, 0, 1, 3);
    loginGrid->addWidget(FPathButton, 4, 3);
    loginGrid->setColumnStretch(2, 1);

    auto* policies = new QGroupBox(Q(OPCUASettingsTexts::PolicyGroup));
    policies->setObjectName("PolicyGroupBox");
    FNone = CheckField("OPCUANoneSecurityCheckBox", OPCUASettingsTexts::PolicyNone,
                       &TOPCUAServer::FPolicyNoneEnable);
    FBasic128 = CheckField("OPCBASIC128RSA15SecurityCheckBox", OPCUASettingsTexts::PolicyBasic128Rsa15,
                           &TOPCUAServer::FPolicyBasic128Rsa15Enable);
    FBasic256 = CheckField("OPCUABASIC256SecurityCheckBox", OPCUASettingsTexts::PolicyBasic256,
                           &TOPCUAServer::FPolicyBasic256Enable);
    FBasic256Sha256 =
        CheckField("OPCUABASIC256SHA256SecurityCheckBox", OPCUASettingsTexts::PolicyBasic256Sha256,
                   &TOPCUAServer::FPolicyBasic256Sha256Enable);
    FAes128 = CheckField("OPCUAAES128SHA256RSAOAEPSecurityCheckBox", OPCUASettingsTexts::PolicyAes128,
                         &TOPCUAServer::FPolicyAes128Sha256RsaoAepEnable);
    FAes256 = CheckField("Aes256Sha256RsaPssCheckBox", OPCUASettingsTexts::PolicyAes256,
                         &TOPCUAServer::FPolicyAes256Sha256RsaPssEnable);
    auto* policyGrid = new QGridLayout(policies);
    const QCheckBox* order[] = {FNone, FBasic128, FBasic256, FBasic256Sha256, FAes128, FAes256};
    // The grid fills column by column, three to a column: FAes128 has index 4 and lands in row 1,
    // column 1, beside FBasic128.
    for (int i = 0; i < 6; ++i) policyGrid->addWidget(const_cast<QCheckBox*>(order[i]), i % 3, i / 3);

    FAcceptAll = CheckField("AcceptAllCeritificatesCheckBox", OPCUASettingsTexts::AcceptAll,
                            &TOPCUAServer::FAcceptAllCeritificates);
    FAcceptAll->setToolTip(Q(OPCUASettingsTexts::AcceptAllHint));
    FPort = new QLineEdit;
    FPort->setObjectName("OPCUATCPPortEdit");
    FPort->setToolTip(Q(OPCUASettingsTexts::PortHint));
    // Text that fails the check is marked with the reason, and FServer keeps the port from the
    // last text that passed. After a pass the usual hint is set again, so the tooltip does not
    // depend on what the marking left there.
    connect(FPort, &QLineEdit::textChanged, this, [this](const QString& text) {
        const TNumberCheck check = CheckNonNegative(text.toStdString(), MaxPort);
        if (!check.Ok) {
            MarkInvalid(*FPort, check.Reason);
            return;
        }
        MarkValid(*FPort);
        FPort->setToolTip(Q(OPCUASettingsTexts::PortHint));
        FServer.FPort = static_cast<std::uint16_t>(check.Value);
    });
    FRootName = new QLineEdit;
    FRootName->setObjectName("RootNameEdit");
    connect(FRootName, &QLineEdit::textChanged, this,
            [this](const QString& text) { FServer.FRootNodeName = text.toStdString(); });
    auto* fields = new QFormLayout;
    fields->addRow(FAcceptAll);
    fields->addRow(OPCUASettingsFormMakeLabel("OPCUATCPPortLabel", OPCUASettingsTexts::Port, FPort), FPort);
    fields->addRow(OPCUASettingsFormMakeLabel("RootNameLabel", OPCUASettingsTexts::RootName, FRootName),
                   FRootName);

    FCreateButton = MakeButton("CreateSertificateButton", OPCUASettingsTexts::CreateCertificate);
    connect(FCreateButton, &QPushButton::clicked, this, [this] { CreateCertificate(); });
    // Connected here, before a future is ever set, so even a creation that ends at once is
    // reported.
    connect(&FCreation, &QFutureWatcher<bool>::finished, this, [this] { CertificateDone(); });

    QPushButton* ok = MakeButton("OkButton", OPCUASettingsTexts::Ok);
    QPushButton* cancel = MakeButton("CancelButton", OPCUASettingsTexts::Cancel);
    connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(FCreateButton);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(logins);
    layout->addWidget(policies);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    resize(460, sizeHint().height());
}

// The worker holds copies of all it needs and does not touch the dialog, so it may outlive it.
// Cutting the watcher's connections keeps CertificateDone from running on a dialog being
// destroyed.
TOPCUASettings::~TOPCUASettings() {
    // A creation still running finishes on its own; its result is no longer wanted.
    FCreation.disconnect(this);
}

// Ties a check box to one bool member of FServer. The member pointer is captured by value and
// applied to FServer at each toggle, so the box follows the copy even after Assign has changed its
// contents.
QCheckBox* TOPCUASettings::CheckField(const char* name, const char* caption, bool TOPCUAServer::*field) {
    auto* box = new QCheckBox(Q(caption));
    box->setObjectName(name);
    connect(box, &QCheckBox::toggled, this, [this, field](bool checked) { FServer.*field = checked; });
    return box;
}

// Filling waits for the first show because the owner loads Server() after construction. A later
// show does not refill the widgets, so whatever text stands in them stays.
void TOPCUASettings::showEvent(QShowEvent* event) {
    if (!FFilled) {
        FFilled = true;
        Fill();
    }
    TModalForm::showEvent(event);
}

// Signals are blocked while values go in, so showing the settings does not count as editing them;
// otherwise setting the password box could run SetPasswordLogin on the freshly loaded copy. As the
// handlers stay silent, ShowAccount and EnableLogins are called by hand at the end.
void TOPCUASettings::Fill() {
    auto setCheck = [](QCheckBox* box, bool checked) {
        const QSignalBlocker blocker(box);
        box->setChecked(checked);
    };
    auto setText = [](QLineEdit* edit, const std::string& text) {
        const QSignalBlocker blocker(edit);
        edit->setText(Q(text));
    };
    setCheck(FAnonymous, FServer.FAnonimusEnable);
    setCheck(FPasswordBox, FServer.FPasswordEnable);
    setCheck(FCertificateBox, FServer.FCertificateEnable);
    setCheck(FNone, FServer.FPolicyNoneEnable);
    setCheck(FBasic128, FServer.FPolicyBasic128Rsa15Enable);
    setCheck(FBasic256, FServer.FPolicyBasic256Enable);
    setCheck(FBasic256Sha256, FServer.FPolicyBasic256Sha256Enable);
    setCheck(FAes128, FServer.FPolicyAes128Sha256RsaoAepEnable);
    setCheck(FAes256, FServer.FPolicyAes256Sha256RsaPssEnable);
    setCheck(FAcceptAll, FServer.FAcceptAllCeritificates);
    setText(FPath, FServer.FCeritificatesPath);
    setText(FPort, std::to_string(FServer.FPort));
    setText(FRootName, FServer.FRootNodeName);
    ShowAccount();
    EnableLogins();
}

// Shows the first account, or two empty fields when there is none. Without the blockers the new
// texts would be written back into the account through the textChanged handlers.
void TOPCUASettings::ShowAccount() {
    const bool any = !FServer.FAccounts.empty();
    const QSignalBlocker loginBlocker(FLogin);
    const QSignalBlocker passwordBlocker(FPassword);
    FLogin->setText(any ? Q(FServer.FAccounts.front().Login) : QString());
    FPassword->setText(any ? Q(FServer.FAccounts.front().Password) : QString());
}

// Reads the flags in FServer, not the check boxes, so FServer must be up to date before the call.
void TOPCUASettings::EnableLogins() {
    FLogin->setEnabled(FServer.FPasswordEnable);
    FPassword->setEnabled(FServer.FPasswordEnable);
    FPath->setEnabled(FServer.FCertificateEnable);
    FPathButton->setEnabled(FServer.FCertificateEnable);
}

// An empty refusal means the settings are acceptable and the dialog closes through QDialog's
// accept(). Otherwise the reason is shown and the dialog stays open with the user's input.
void TOPCUASettings::Accept() {
    const std::string refusal = OPCUASettingsRefusal(FServer);
    if (refusal.empty()) {
        accept();
        return;
    }
    Messages().Error(windowTitle().toStdString(), refusal);
}

// Asks for the key size, then starts the creation in the background and returns while it is still
// running; CertificateDone does the rest. The folder comes from the program's certificate root,
// not from the path typed in the dialog.
void TOPCUASettings::CreateCertificate() {
    const std::string folder = GetOPCUACertificatesRoot();
    TUAKeySizeForm keySize(this);
    {
        // The inner scope ends the registration as soon as the question is answered, while keySize
        // itself lives on for the reading of its choice.
        TRegisteredDialog registered(keySize);
        // The running state is checked after the question, since it may have changed while the
        // dialog was open.
        if (registered.Exec() != QDialog::Accepted || AppState().GetRunning()) return;
    }
    const bool key2048 = keySize.Key2048();
    // The library call blocks until the key exists (seconds for 4096 bits): the dialog waits, disabled
    // but drawn, while it runs elsewhere.
    const TCertificateMaker maker = Maker() ? Maker() : TCertificateMaker(LibraryCertificate);
    // The caption is saved before the waiting text replaces it, for CertificateDone to put back.
    FCreateCaption = FCreateButton->text();
    FCreateButton->setText(Q(OPCUASettingsTexts::Wait));
    FWaitCursor = std::make_unique<TWaitCursor>();
    setEnabled(false);
    // Disabling the widgets does not by itself stop the window from being closed, so closing is
    // switched off separately. CertificateDone undoes both.
    SetEnableClose(false);
    // The captures are copies, so the worker depends neither on this function's locals nor on the
    // dialog. An exception becomes false here; left alone, it would be thrown again by result() in
    // CertificateDone.
    FCreation.setFuture(QtConcurrent::run([maker, folder, key2048] {
        try {
            return maker(folder, key2048);
        } catch (...) {
            return false;
        }
    }));
}

// Runs in the dialog's thread once the future has finished, so result() does not block. The
// caption, cursor and controls are restored before the error is shown, so the user meets the
// message with a working dialog. Success gives no message.
void TOPCUASettings::CertificateDone() {
    FCreateButton->setText(FCreateCaption);
    FWaitCursor.reset();
    setEnabled(true);
    SetEnableClose(true);
    if (!FCreation.result())
        Messages().Error(windowTitle().toStdString(), ServerSettingsTexts::CertificateFailed);
}

// Returns true only when the settings were accepted and stored. Without a configuration, or after
// a cancel, it returns false and changes no server.
bool EditOPCUASettings(QWidget* owner, const std::function<void()>& changed) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    TOPCUASettings form(owner);
    auto& servers = config->GetOPCUAServers();
    // Only the server at index 0 is edited. With an empty list the form starts from the values of
    // a newly built TOPCUAServer.
    if (servers.GetCount() > 0) form.Server().Assign(*servers.GetItem(0));
    TRegisteredDialog registered(form);
    if (registered.Exec() != QDialog::Accepted) return false;
    // The missing server is added only after acceptance, so a cancelled dialog leaves the list
    // empty.
    if (servers.GetCount() == 0) servers.Add(std::make_unique<TOPCUAServer>());
    servers.GetItem(0)->Assign(form.Server());
    // The callback is optional, and it runs after the assignment so that it sees the new settings.
    if (changed) changed();
    return true;
}

}  // namespace orvik
