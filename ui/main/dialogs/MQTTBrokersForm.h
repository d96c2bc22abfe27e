#pragma once
// The MQTT brokers dialog: the list of brokers on the left, the selected broker's settings on the
// right. It edits copies that keep their brokers' GUIDs; the MQTT command moves them into the
// configuration on OK while no run is on.
#include <QTreeWidget>

#include <cstddef>
#include <functional>
#include <vector>

#include "core/MQTTBrokerSettings.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FieldTable.h"

class QLineEdit;
class QPushButton;

namespace orvik {

namespace MQTTBrokersTexts {
inline constexpr const char* Caption = "Настройка связи с MQTT брокерами";
inline constexpr const char* NameColumn = "Название";
inline constexpr const char* AddressColumn = "Адрес";
inline constexpr const char* Add = "Добавить";
inline constexpr const char* Delete = "Удалить";
inline constexpr const char* Duplicate = "Дублировать";
inline constexpr const char* DeleteQuestion = "Вы действительно хотите удалить выбранные MQTT брокеры?";
inline constexpr const char* Name = "Название";
inline constexpr const char* Address = "Адрес брокера";
inline constexpr const char* Port = "Порт брокера";
inline constexpr const char* User = "Пользователь";
inline constexpr const char* Password = "Пароль";
inline constexpr const char* ClientID = "ID клиента";
inline constexpr const char* WillGroup = "Will сообщение";
inline constexpr const char* WillTopic = "Топик";
inline constexpr const char* WillValue = "Сообщение";
inline constexpr const char* WillQos = "Qos";
inline constexpr const char* WillRetain = "Retain";
inline constexpr const char* PublishPeriod = "Период публикации, мс";
inline constexpr const char* SSLGroup = " SSL/TLS";
inline constexpr const char* SSLEnable = "Включить SSL/TLS";
inline constexpr const char* SSLVerify = "Верификация сертификата";
inline constexpr const char* CACert = "CA сертификат";
inline constexpr const char* ClientCert = "Сертификат клиента";
inline constexpr const char* ClientKey = "Ключ клиента";
inline constexpr const char* Browse = "...";
inline constexpr const char* FileFilter = "(*.*)|*.*";
inline constexpr const char* Reconnect = "Период соединения, мс";
inline constexpr const char* ReconnectHint = "Период с которым OPC сервер пытается переустановить соединение";
inline constexpr const char* TopicGroup = " Автоподстановка ";
inline constexpr const char* RootTopic = "Корневое наименование";
inline constexpr const char* PublishTopic = "Публикация";
inline constexpr const char* SubscribeTopic = "Подписка";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace MQTTBrokersTexts

class TTablePanel;

// The selected broker's settings: every one written at each change (the dialog edits copies, so
// Cancel needs no undo).
const TFormTableOf<TMQTTBroker>& MQTTBrokersFormTable();

class TMQTTBrokersForm : public TModalForm {
public:
    explicit TMQTTBrokersForm(QWidget* owner = nullptr);
    // Frees every broker still in its list.
    ~TMQTTBrokersForm() override;

    // Copies of the brokers (same GUIDs) become its rows; the first is selected.
    void LoadBrokers(const TMQTTBrokersList& brokers);
    // The edited brokers in row order (not owning).
    TMQTTBrokersList& Brokers() { return FBrokers; }
    // The broker of the one selected row, or none.
    TMQTTBroker* Selected() const { return FSelected; }

    // The selected broker's fields (tests walk its rows).
    TTablePanel& GetPanel() const { return *FFields; }

private:
    void AddBroker(TMQTTBroker* broker);
    void NewBroker();
    void DeleteBrokers();
    void DuplicateBroker();
    void SelectionChanged();
    void ShowBroker();
    void FieldChanged(std::size_t row);
    void EnableSSL();
    // Delete acts on the selected rows, Duplicate on one selected broker: each is enabled only then.
    void EnableListButtons();
    void AddBrowseButton(const char* editName, const char* buttonName);

    TMQTTBrokersList FBrokers{false};
    TMQTTBroker* FSelected = nullptr;
    QTreeWidget* FList = nullptr;
    QWidget* FPanel = nullptr;
    TTablePanel* FFields = nullptr;
    std::vector<QPushButton*> FBrowseButtons;
    QPushButton* FDeleteButton = nullptr;
    QPushButton* FDuplicateButton = nullptr;
};

// The MQTT command: the dialog over copies of the configuration's brokers; on OK with no run on
// they replace the configuration's and changed runs. True when they did.
bool EditMQTTBrokersSettings(QWidget* owner, const std::function<void()>& changed);

}  // namespace orvik
