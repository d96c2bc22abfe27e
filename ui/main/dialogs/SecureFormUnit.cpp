/*
 * Edits a configuration's protection in a modal dialog and asks for its password in a second one.
 * ShowSecureForm gives ProcessConfigurationLock a callback for each dialog and then brings the
 * main window in line with the result. The protection dialog has no OK step: its handlers write
 * straight into the configuration it refers to, and the password, mode and edit lock handlers then
 * call EnableControls so that the widgets follow. Wherever code moves a check box itself, a signal
 * blocker or FNoClick keeps that from being handled as a click.
 */
#include "ui/main/dialogs/SecureFormUnit.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "foundation/ScopeGuard.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Messages.h"
#include "ui/main/window/Main.h"

namespace orvik {

using forms::Q;

namespace {
QLineEdit* PasswordEdit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(180);
    return edit;
}
}  // namespace

TSecureForm::TSecureForm(TConfiguration& config, QWidget* owner) : TModalForm(owner), FConfig(config) {
    setObjectName("SecureForm");
    setWindowTitle(Q(SecureFormTexts::Caption));
    auto* column = new QVBoxLayout(this);
    EnableSecurityBox = new QCheckBox(Q(SecureFormTexts::EnableSecurity), this);
    EnableSecurityBox->setObjectName("EnableSecurityBox");
    connect(EnableSecurityBox, &QCheckBox::toggled, this, [this] { EnableSecurityBoxClick(); });
    column->addWidget(EnableSecurityBox);

    auto* passwords = new QGroupBox(Q(SecureFormTexts::PasswordGroup), this);
    passwords->setObjectName("GroupBox1");
    auto* fields = new QFormLayout(passwords);
    PasswordEdit1 = PasswordEdit(passwords, "PasswordEdit1");
    PasswordEdit2 = PasswordEdit(passwords, "PasswordEdit2");
    fields->addRow(Q(SecureFormTexts::Password1), PasswordEdit1);
    fields->addRow(Q(SecureFormTexts::Password2), PasswordEdit2);
    ChangePasswordButton = new QPushButton(Q(SecureFormTexts::ChangePassword), passwords);
    ChangePasswordButton->setObjectName("ChangePasswordButton");
    ChangePasswordButton->setAutoDefault(false);
    connect(ChangePasswordButton, &QPushButton::clicked, this, [this] { ChangePasswordButtonClick(); });
    fields->addRow(QString(), ChangePasswordButton);
    column->addWidget(passwords);

    auto* lock = new QGroupBox(this);
    lock->setObjectName("GroupBox3");
    auto* lockColumn = new QVBoxLayout(lock);
    UnlockButton = new QPushButton(Q(SecureFormTexts::Unlock), lock);
    UnlockButton->setObjectName("UnlockButton");
    UnlockButton->setAutoDefault(false);
    connect(UnlockButton, &QPushButton::clicked, this, [this] { UnlockButtonClick(); });
    ConfigProtectionCheckBox = new QCheckBox(Q(SecureFormTexts::ConfigProtection), lock);
    ConfigProtectionCheckBox->setObjectName("ConfigProtectionCheckBox");
    ConfigProtectionCheckBox->setToolTip(Q(SecureFormTexts::ConfigProtectionHint));
    connect(ConfigProtectionCheckBox, &QCheckBox::toggled, this, [this] { ConfigProtectionCheckBoxClick(); });
    lockColumn->addWidget(UnlockButton);
    lockColumn->addWidget(ConfigProtectionCheckBox);
    column->addWidget(lock);

    // EnableControls must come before the box is read: for a configuration that is not crypted it
    // clears the viewing lock, so the line below then reads false. The blocker is needed because
    // toggled is already connected, and ticking the box here would otherwise run the click
    // handler.
    EnableControls(FConfig.GetCrypted());
    const QSignalBlocker blocker(ConfigProtectionCheckBox);
    ConfigProtectionCheckBox->setChecked(FConfig.GetConfigProtected());
}

void TSecureForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Only the first show made by the program reloads the state, which picks up changes
    // made to the configuration since the constructor ran.
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        EnableControls(FConfig.GetCrypted());
        const QSignalBlocker blocker(ConfigProtectionCheckBox);
        ConfigProtectionCheckBox->setChecked(FConfig.GetConfigProtected());
    }
    TModalForm::showEvent(event);
}

// Not only a matter of looks: passing false also switches the viewing lock off in the
// configuration. The argument may differ from GetCrypted(), as when the user has ticked protection
// but has not set a password yet.
void TSecureForm::EnableControls(bool enabled) {
    {
        // The box follows the state; that is no click of the user's.
        const QSignalBlocker blocker(EnableSecurityBox);
        EnableSecurityBox->setChecked(enabled);
    }
    for (QWidget* control :
         {static_cast<QWidget*>(PasswordEdit1), static_cast<QWidget*>(PasswordEdit2),
          static_cast<QWidget*>(ChangePasswordButton), static_cast<QWidget*>(UnlockButton)})
        control->setEnabled(enabled);
    if (!enabled) {
        const QSignalBlocker blocker(ConfigProtectionCheckBox);
        ConfigProtectionCheckBox->setChecked(false);
        FConfig.SetConfigProtected(false);
    }
    ConfigProtectionCheckBox->setEnabled(enabled);
    // The caption names what a click will do, not the present state: a locked configuration shows
    // the text for unlocking.
    UnlockButton->setText(Q(FConfig.GetLocked() ? SecureFormTexts::Unlock : SecureFormTexts::Lock));
}

void TSecureForm::EnableSecurityBoxClick() {
    if (FNoClick) return;
    // Putting the tick back further down emits toggled again and re-enters this method. Without
    // the flag the nested call would take the branch for a box just ticked, message included if no
    // password was set. The guard clears the flag on each way out.
    FNoClick = true;
    TScopeGuard reset([this] { FNoClick = false; });
    if (EnableSecurityBox->isChecked()) {
        // Ticking the box writes nothing to the configuration. It only opens the password fields,
        // and protection starts when ChangePasswordButtonClick sets the crypted flag.
        if (!FConfig.GetCrypted())
            Messages().Information(SecureFormTexts::Caption, SecureFormTexts::OnlyAfterChange);
        EnableControls(true);
        // EnableControls(true) has just enabled this button along with the rest. While no password
        // is in force it is turned off again, and a successful password change enables it.
        UnlockButton->setEnabled(FConfig.GetCrypted());
        return;
    }
    if (Messages().Question(SecureFormTexts::Caption, SecureFormTexts::TurnOffQuestion) == TAnswer::Yes) {
        // Turning protection off drops both locks and the hash together, so no lock outlives its
        // password. EnableControls comes last because it reads the edit lock for the button's
        // caption.
        FConfig.SetCrypted(false);
        FConfig.SetLocked(false);
        FConfig.SetConfigProtected(false);
        FConfig.SetPasswordHash("");
        EnableControls(false);
    } else {
        // The click has already cleared the box, so a refusal has to put the tick back.
        EnableSecurityBox->setChecked(true);
    }
}

void TSecureForm::ChangePasswordButtonClick() {
    const std::string first = PasswordEdit1->text().toStdString();
    // The empty test comes first, since two empty fields are equal and would otherwise pass. On
    // either error the configuration is left as it was.
    if (first.empty() || first != PasswordEdit2->text().toStdString()) {
        Messages().Error(SecureFormTexts::Caption,
                         first.empty() ? SecureFormTexts::EmptyPassword : SecureFormTexts::PasswordsDiffer);
        return;
    }
    FConfig.SetPassword(first);
    // The flag has to be set before EnableControls is given GetCrypted(): with false it would
    // disable the controls and clear the viewing lock written just below.
    FConfig.SetCrypted(true);
    FConfig.SetConfigProtected(ConfigProtectionCheckBox->isChecked());
    EnableControls(FConfig.GetCrypted());
}

void TSecureForm::UnlockButtonClick() {
    FConfig.SetLocked(!FConfig.GetLocked());
    EnableControls(FConfig.GetCrypted());
}

void TSecureForm::ConfigProtectionCheckBoxClick() {
    FConfig.SetConfigProtected(ConfigProtectionCheckBox->isChecked());
}

// Only collects the text. The form checks nothing itself, and its caller reads PassEdit after the
// dialog was accepted.
TChangePasswordForm::TChangePasswordForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("ChangePasswordForm");
    SetFixedBorder(true);
    setWindowTitle(Q(SecureFormTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    FPassEdit = PasswordEdit(this, "PassEdit");
    fields->addRow(Q(SecureFormTexts::Password1), FPassEdit);
    column->addLayout(fields);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(Q(SecureFormTexts::Ok), this);
    ok->setObjectName("OkButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(Q(SecureFormTexts::Cancel), this);
    cancel->setObjectName("CancelButton");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
}

void ShowSecureForm(TMainForm& form) {
    TConfiguration* config = Configuration();
    if (!config) return;
    const TLockResult result = ProcessConfigurationLock(
        *config, Messages(),
        [&form]() -> std::optional<std::string> {
            // A cancelled prompt gives nullopt, which stays distinct from an empty password
            // confirmed with OK. The text is copied out before the form goes out of scope.
            TChangePasswordForm prompt(&form);
            if (TRegisteredDialog(prompt).Exec() != QDialog::Accepted) return std::nullopt;
            return prompt.PassEdit().text().toStdString();
        },
        [&form, config] {
            TSecureForm secure(*config, &form);
            TRegisteredDialog(secure).Exec();
        });
    if (!result.Shown) return;
    // The edit lock may have changed: the list and the menus follow it (a run keeps its own states).
    if (!AppState().GetRunning()) form.ApplyConfigLock();
    // Marks the configuration as changed only when the result says so; opening the dialog and
    // closing it again is not enough by itself.
    if (result.Changed) form.SetConfigChanged(true);
}

}  // namespace orvik
