#pragma once
// The channels dialog: the list of channels on the left, the settings of the selected ones on the
// right. It edits copies that keep their channels' identities, so devices stay bound to them; the
// Channels command moves them into the configuration on OK while no run is on. The kind dialog asks
// what a new channel is.
#include <QStringList>
#include <QTableWidgetItem>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "channels/ChannelsList.h"
#include "ui/base/ModalForm.h"
#include "ui/forms/common/FieldTable.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableWidget;

namespace orvik {

class TTablePanel;

namespace ChannelsFormTexts {
inline constexpr const char* Caption = "Каналы связи";
inline constexpr const char* NameColumn = "Название";
inline constexpr const char* AddressColumn = "IP адрес (COM)";
inline constexpr const char* PortColumn = "Порт";
inline constexpr const char* TypeColumn = "Тип";
inline constexpr const char* Add = "Добавить";
inline constexpr const char* Delete = "Удалить";
inline constexpr const char* Duplicate = "Дубликат";
inline constexpr const char* DuplicateShortcut = "Ctrl+D";
inline constexpr const char* DeleteQuestion = "Вы действительно хотите удалить выбранные каналы?";
inline constexpr const char* Name = "Название";
inline constexpr const char* EnableDevices = "Разрешить опрос устройств";
inline constexpr const char* EnableOPC = "Разрешить доступ по OPC";
inline constexpr const char* Description = "Описание";
inline constexpr const char* Timeout = "Таймаут, мс";
inline constexpr const char* TimeoutHint = "Время ожидания ответа";
inline constexpr const char* Delay = "Задержка, мс";
inline constexpr const char* DelayHint = "Задержка перед отправкой следующего пакета";
inline constexpr const char* Interval = "Межбайтовый интервал, мс";
inline constexpr const char* IntervalHint = "Максимально допустимое время тишины между байтами";
inline constexpr const char* ComPort = "COM порт";
inline constexpr const char* ComPortHint = "Выбирите COM порт или введите название порта вручную";
inline constexpr const char* Speed = "Скорость передачи";
inline constexpr const char* Parity = "Бит паритета";
inline constexpr const char* StopBits = "Стоп биты";
inline constexpr const char* ByteSize = "Бит данных";
inline constexpr const char* DTR = "DTR";
inline constexpr const char* RTS = "RTS";
inline constexpr const char* CTS = "CTS";
inline constexpr const char* DSR = "DSR";
inline constexpr const char* SerialClose = "Закрывать порт, если не используется";
inline constexpr const char* IPAddress = "IP адрес";
inline constexpr const char* IPAddressHint = "IP адрес по которому устанавливается соединение";
inline constexpr const char* Port = "Порт";
inline constexpr const char* PortHint = "IP порт по которому устанавливается соединение";
inline constexpr const char* Reconnect = "Период соединения, мс";
inline constexpr const char* ReconnectHint = "Период с которым OPC сервер пытается переустановить соединение";
inline constexpr const char* IPv6 = "IPv6";
inline constexpr const char* InactiveTime = "Время неактивности, сек";
inline constexpr const char* InactiveTimeHint = "Допустимое время неактивности канала связи";
inline constexpr const char* EthernetClose = "Закрывать соединение, если не используется";
inline constexpr const char* BindAddress = "Адрес прослушивания";
inline constexpr const char* BindAddressHint =
    "IP адрес компьютера, на котором канал ждёт подключений; пусто: все адреса";
inline constexpr const char* AllowList = "Разрешённые адреса";
inline constexpr const char* AllowListHint =
    "IP адреса и подсети клиентов через \";\", например 10.0.0.5;192.168.1.0/24; пусто: любые";
inline constexpr const char* MaxClients = "Макс. клиентов";
inline constexpr const char* MaxClientsHint = "Наибольшее число подключённых клиентов; 0: без ограничения";
inline constexpr const char* CommunityGroup = " Community ";
inline constexpr const char* CommunityRead = "Чтение";
inline constexpr const char* CommunityWrite = "Запись";
inline constexpr const char* Protocol = "Протокол";
inline constexpr const char* CryptType = "Шифрование";
inline constexpr const char* User = "Пользователь";
inline constexpr const char* Password = "Пароль авторизации";
inline constexpr const char* Autorization = "Авторизация";
inline constexpr const char* Crypt = "Шифрование";
inline constexpr const char* CryptPassword = "Пароль шифрования";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* CreateCaption = "Создание канала связи";
inline constexpr const char* ChannelType = "Тип канал связи";
}  // namespace ChannelsFormTexts

// A cell of a channel list: its column tells how two rows compare (names and addresses without
// regard to case, ports as numbers).
class TChannelCell : public QTableWidgetItem {
public:
    TChannelCell(int column, const std::string& text);
    bool operator<(const QTableWidgetItem& other) const override;

private:
    int FColumn;
};

// The kind of a new channel: one of the kinds of ChannelKindItems, the first preselected.
class TCreateChannelForm : public TModalForm {
public:
    explicit TCreateChannelForm(QWidget* owner = nullptr);
    // The index in ChannelKindItems.
    int GetKind() const;

private:
    QComboBox* FKind = nullptr;
};

class TChannelsForm : public TModalForm {
public:
    explicit TChannelsForm(QWidget* owner = nullptr);
    // Frees every channel still in its list.
    ~TChannelsForm() override;

    // The opening: the machine's serial ports fill the port box, copies of the channels (same
    // identities) become the rows, and the first row is selected.
    void LoadChannels(const TChannelsList& channels);
    // The edited channels in the order they were added (not owning).
    TChannelsList& Channels() { return FChannels; }
    // The channels of the selected rows as the settings area last took them, in row order.
    const std::vector<TChannel*>& SelectedChannels() const { return FSelectedChannels; }
    TChannel* SelectedChannel() const { return FSelectedChannel; }

    // Where the dialogs read the machine's serial ports from (the tty class of sysfs; empty: that
    // class again). Tests give a tree of their own.
    static void SetSerialPortsRoot(const std::string& root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One settings panel of the dialog over the selection, named as the controls' container.
    TTablePanel* BuildPanel(const char* name, const TFormTableOf<TChannel>& table);
    // After a field of a panel's table stored its value in the selected channels.
    void FieldChanged(const TFormTableOf<TChannel>& table, std::size_t row);

    void FillPortNames();
    QTableWidgetItem* AddChannel(TChannel* channel);
    void SetRowTexts(int row, TChannel& channel);
    void RefreshSelectedRows();
    void Sort();
    void HideSettings();
    void RebuildSelection();
    void ShowSelection();
    // The panel of a kind of channel; null for none.
    TTablePanel* PanelOf(TChannelType kind) const;
    void FillPanel(TTablePanel& panel);
    void ShowSNMPVersion3();
    void CheckShownName();
    void NameChanged(const QString& text);
    void NewChannel();
    void DuplicateChannel();
    void DeleteChannels();
    // Delete and Duplicate (buttons and menu items) act on the selected rows: enabled only with one.
    void EnableListCommands();

    TChannelsList FChannels{false};
    // The machine's serial ports as the port box lists them.
    std::vector<std::string> FMachinePorts;
    // A plain list: adding to a channel list would name a channel whose name the user has emptied.
    std::vector<TChannel*> FSelectedChannels;  // not owned
    TChannel* FSelectedChannel = nullptr;
    QTableWidgetItem* FSelectedItem = nullptr;
    int FEditColIndex = 0;
    bool FDescOrder = false;

    QTableWidget* FList = nullptr;
    QMenu* FPopup = nullptr;
    // Delete and Duplicate, as menu items and as buttons.
    std::vector<QAction*> FSelectionItems;
    std::vector<QPushButton*> FSelectionButtons;
    QWidget* FSettingsArea = nullptr;
    QLabel* FNameLabel = nullptr;
    QLineEdit* FNameEdit = nullptr;
    // The kinds' panels, the timing shared by every kind, and the two boxes with the description.
    TTablePanel *FSerialPanel = nullptr, *FClientPanel = nullptr, *FServerPanel = nullptr,
                *FSNMPPanel = nullptr, *FTimingPanel = nullptr, *FCommonPanel = nullptr;
};

// The Channels command: the dialog over copies of the configuration's channels; on OK with no run on
// they replace the configuration's, devices bind to them again, and changed runs. True when they did.
bool EditChannels(QWidget* owner, const std::function<void()>& changed);

// Binds the main window's Channels command.
void RegisterChannelsForm();

}  // namespace orvik
