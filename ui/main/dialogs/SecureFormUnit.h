#pragma once
// The protection dialog: a configuration's password (kept only as a salted hash), its edit lock and
// the lock on viewing device and tag settings; and the password prompt the main window shows first.
#include "ui/base/ModalForm.h"
#include "ui/main/window/MainCommands.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace orvik {

class TConfiguration;
class TMainForm;

namespace SecureFormTexts {
inline constexpr const char* Caption = MainCommandsTexts::LockCaption;
inline constexpr const char* EnableSecurity = "Включить защиту";
inline constexpr const char* PasswordGroup = " Смена пароля ";
inline constexpr const char* Password1 = "Введите пароль";
inline constexpr const char* Password2 = "Повторите пароль";
inline constexpr const char* ChangePassword = "Сменить пароль";
inline constexpr const char* Unlock = "Разблокировать редактирование";
inline constexpr const char* Lock = "Блокировать редактирование";
inline constexpr const char* ConfigProtection = "Блокировка просмотра";
inline constexpr const char* ConfigProtectionHint =
    "Блокировка просмотра  параметров устройств и тегов при включенной защите";
inline constexpr const char* OnlyAfterChange = "Защита включится только после смены пароля.";
inline constexpr const char* TurnOffQuestion = "Вы действительно хотите выключить защиту?";
inline constexpr const char* EmptyPassword = "Пароль не может быть пустой строкой.";
inline constexpr const char* PasswordsDiffer = "Не совпадают пароли в полях ввода.";
inline constexpr const char* WrongPassword = MainCommandsTexts::WrongPassword;
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace SecureFormTexts

class TSecureForm : public TModalForm {
public:
    explicit TSecureForm(TConfiguration& config, QWidget* owner = nullptr);

    void EnableControls(bool enabled);
    void EnableSecurityBoxClick();
    void ChangePasswordButtonClick();
    void UnlockButtonClick();
    void ConfigProtectionCheckBoxClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    TConfiguration& FConfig;
    bool FNoClick = false;
    bool FShown = false;
    QCheckBox* EnableSecurityBox;
    QLineEdit* PasswordEdit1;
    QLineEdit* PasswordEdit2;
    QPushButton* ChangePasswordButton;
    QPushButton* UnlockButton;
    QCheckBox* ConfigProtectionCheckBox;
};

class TChangePasswordForm : public TModalForm {
public:
    explicit TChangePasswordForm(QWidget* owner = nullptr);
    QLineEdit& PassEdit() { return *FPassEdit; }

private:
    QLineEdit* FPassEdit;
};

// The protection command (ProcessConfigurationLock) with its two dialogs; afterwards the window
// follows the lock.
void ShowSecureForm(TMainForm& form);

}  // namespace orvik
