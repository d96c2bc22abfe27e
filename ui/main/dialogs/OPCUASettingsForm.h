#pragma once
// The OPC UA server settings dialog on a settings object of its own, the key size dialog, and the
// creation of the server's own certificate, which runs off the main thread.
#include <QFutureWatcher>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/OPCUAServerSettings.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FieldTable.h"

class QPushButton;
class QRadioButton;

namespace orvik {

namespace OPCUASettingsTexts {
inline constexpr const char* Caption = "Настройки OPC UA";
inline constexpr const char* LoginGroup = "Подключение ";
inline constexpr const char* Anonymous = "Анонимный";
inline constexpr const char* Login = "Логин";
inline constexpr const char* Password = "Пароль";
inline constexpr const char* Certificates = "Сертификаты";
inline constexpr const char* PathHint = "Полный путь к каталогу с сертификатами";
inline constexpr const char* Browse = "...";
inline constexpr const char* FolderCaption = "Выбор директории с сертификатами";
inline constexpr const char* PolicyGroup = " Политика безопасности ";
inline constexpr const char* PolicyNone = "None";
inline constexpr const char* PolicyBasic128Rsa15 = "Basic128Rsa15";
inline constexpr const char* PolicyBasic256 = "Basic256";
inline constexpr const char* PolicyBasic256Sha256 = "Basic256Sha256";
inline constexpr const char* PolicyAes128 = "Aes128Sha256RsaOaep";
inline constexpr const char* PolicyAes256 = "Aes256Sha256RsaPss";
inline constexpr const char* AcceptAll = "Доверять всем";
inline constexpr const char* AcceptAllHint = "Не проверяет нахождение сертификата в списке доверенных";
inline constexpr const char* Port = "Порт";
inline constexpr const char* PortHint = "TCP порт для подключения к OPC UA серверу";
inline constexpr const char* RootName = "Название корневого узла";
inline constexpr const char* CreateCertificate = "Создать собственный сертификат";
inline constexpr const char* Wait = "Подождите...";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* KeySizeCaption = "Выбор размера ключа шифрования";
inline constexpr const char* Key2048 = "Ключ размером 2048 бит (рекомендуется)";
inline constexpr const char* Key2048Hint = "Оптимальный баланс между защитой и производительностью";
inline constexpr const char* Key4096 = "Ключ размером 4096 бит";
inline constexpr const char* Key4096Hint = "Максимальная защита, низкая производительность";
inline constexpr const char* KeyOk = "Ok";
}  // namespace OPCUASettingsTexts

// Makes the server's own certificate and key in the folder (replacing them); false on failure, with
// its reason. It runs on a worker thread.
using TCertificateMaker = std::function<bool(const std::string& folder, bool key2048, std::string& reason)>;
// Installs a maker (empty: the OPC UA library's again); returns the one it replaces.
TCertificateMaker SetCertificateMaker(TCertificateMaker maker);

class TWaitCursor;
class TTablePanel;

// The dialog's settings, every one written at each change into the dialog's own settings object (OK
// copies it out, Cancel drops it). The login and password are the first account's.
const TFormTableOf<TOPCUAServer>& OPCUASettingsFormTable();

class TUAKeySizeForm : public TModalForm {
public:
    explicit TUAKeySizeForm(QWidget* owner = nullptr);
    bool Key2048() const;

private:
    QRadioButton* FKey2048 = nullptr;
};

class TOPCUASettings : public TModalForm {
public:
    explicit TOPCUASettings(QWidget* owner = nullptr);
    ~TOPCUASettings() override;

    // The dialog's own settings, with the class defaults until the opener assigns into it.
    TOPCUAServer& Server() { return FServer; }
    // A certificate is being made.
    bool Creating() const { return FCreation.isRunning(); }
    // The settings' fields (tests walk its rows).
    TTablePanel& GetPanel() const { return *FFields; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Fill();
    void FieldChanged(std::size_t row);
    void EnableCertificatePath();
    void Accept();
    void CreateCertificate();
    void CertificateDone();

    TOPCUAServer FServer;
    TTablePanel* FFields = nullptr;
    QPushButton* FPathButton = nullptr;
    QPushButton* FCreateButton = nullptr;
    // Empty when the certificate was made; else why not (the reason may be empty).
    QFutureWatcher<std::optional<std::string>> FCreation;
    QString FCreateCaption;
    std::unique_ptr<TWaitCursor> FWaitCursor;
    bool FFilled = false;
};

// The OPC UA settings command: the dialog on a copy of the configuration's first entry (an entry is
// made when there is none); on OK, run or no run, the copy goes back and changed runs. True on OK.
bool EditOPCUASettings(QWidget* owner, const std::function<void()>& changed);

}  // namespace orvik
