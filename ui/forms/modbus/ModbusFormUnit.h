#pragma once
// The settings form of the Modbus device and of the SPT 940 read over Modbus: identity, channels with
// their RTU-over-TCP switches, the poll blocks with each block's periods and tries, the block building
// limits and the MQTT binding. Every change goes into the working copy at once; a refused number is
// marked on its edit and changes nothing.
#include <array>
#include <vector>

#include "ui/forms/common/DeviceFormUnit.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QListWidget;
class QTabWidget;

namespace orvik {

class TBlock;
class TChannel;
class TModbusBlock;
class TModbusDevice;
struct TRuleResult;

namespace ModbusFormTexts {
inline constexpr const char* ModbusCaption = "Настройка Modbus устройства";
inline constexpr const char* SPT940Caption = "Настройка СПТ 940 (Modbus)";
inline constexpr const char* DevicePage = "Устройство";
inline constexpr const char* BlocksPage = "Блоки опроса";
inline constexpr const char* MorePage = "Дополнительно";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* ID = "Modbus ID";
inline constexpr const char* DeviceName = "Имя устройства";
inline constexpr const char* Description = "Описание устройства";
inline constexpr const char* Channels = " Каналы связи ";
inline constexpr const char* RTUOverIP = "RTU через TCP";
inline constexpr const char* EnablePoll = "Разрешить опрос";
inline constexpr const char* Blocks = " Блоки опроса ";
inline constexpr const char* BlockItem = "%s (%d - %d)";
inline constexpr const char* AddBlock = "Добавить";
inline constexpr const char* RemoveBlock = "Удалить";
inline constexpr const char* RecalcBlocks = "Пересчитать блоки опроса";
inline constexpr const char* DeleteQuestion = "Вы действительно хотите удалить выбранные блоки?";
inline constexpr const char* BlockName = "Имя";
inline constexpr const char* Command = "Команда чтения";
inline constexpr std::array<const char*, 4> Commands{"READ COIL (0x01)", "READ DISCR INPUT (0x02)",
                                                     "READ HOLDING REGS (0x03)", "READ INPUT REGS (0x04)"};
inline constexpr const char* StartReg = "Начальный адрес";
inline constexpr const char* EndReg = "Конечный адрес";
inline constexpr const char* Count = "Количество";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriod = "Период опроса рез. канала, мс";
inline constexpr const char* EnableBlock = "Разрешить опрос";
inline constexpr const char* TryCount = "Макс. кол-во отказов";
inline constexpr const char* TryDelay = "Ожидание после отказа, мс";
inline constexpr const char* FixedBlock = "Фиксированный блок";
inline constexpr const char* EnableOPC = "Разрешить доступ к настройкам по OPC";
inline constexpr const char* NoLink = "Отсутствие связи с устройством";
inline constexpr std::array<const char*, 2> AllTagsItems{"Все теги в BAD", "Любой из тегов в BAD"};
inline constexpr const char* Use05Cmd =
    "Использовать команду 5 (0x05) Write Single Coil для записи одиночных битов";
inline constexpr const char* Use06Cmd =
    "Использовать команду 6 (0x06) Write Single Register для записи одиночных регистров";
inline constexpr const char* WritePoll = "Опрашивать теги после записи";
inline constexpr const char* RegsCount = "Размер блока в регистрах";
inline constexpr const char* BitsCount = "Размер блока в битах";
inline constexpr const char* RegsBreak = "Разрыв в регистрах";
inline constexpr const char* BitsBreak = "Разрыв в битах";
inline constexpr const char* IgnoreModbusTCPLength =
    "Игнорировать поле с размером данных в Modbus TCP заголовке";
}  // namespace ModbusFormTexts

class TModbusDeviceForm : public TDeviceForm {
public:
    explicit TModbusDeviceForm(QWidget* owner);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

    // The blocks whose items are selected (not owned), and the block the panel shows.
    const std::vector<TModbusBlock*>& GetSelectedBlocks() const { return FSelectedBlocks; }
    TModbusBlock* GetShownBlock() const { return FSelectedBlock; }

protected:
    QWidget* GetChannelsFormParent() override { return SelectChannelsPanel; }
    QWidget* GetMQTTFormParent() override { return TabSheet4; }
    void PrimaryInit(TDeviceType type) override;
    TSelectChannelForm* CreateSelectChannelForm(bool readOnly) override;
    // The Delete key in the block list asks as "Удалить" does.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TModbusDevice& Modbus() const;

    void BuildDevicePage();
    void BuildBlocksPage();
    void BuildMorePage();

    // The list anew from the device's read blocks, the first selected and shown.
    void FillBlocksBox();
    // The item texts anew, keeping the selected blocks selected; the panel is left alone.
    void SetBlocksView();
    void ShowBlockSettings();
    void GetSelectedBlock();
    void DeleteSelectedBlocks();
    // The device's defaults for new blocks from the shown block.
    void SetBlockDefaultSettings();
    void DisableBlockDataUpdate() { ++FBlockUpdateOff; }
    void EnableBlockDataUpdate() { --FBlockUpdateOff; }
    void MainChannelChangedEvent(TChannel* channel);
    void ResChannelChangedEvent(TChannel* channel);
    void ShowRTUBox(int slot);

    void AddBlockClick();
    void RemoveBlockClick();
    void RecalcBlocksClick();
    void BlockNameChange();
    void CmdChange(int item);
    // Start, end or count of the shown block (0, 1, 2).
    void AddressChange(int which);
    // For every selected block: the typed number checked by its row and written, then the defaults.
    void BlocksNumberChange(QLineEdit& edit);
    void BlocksFlagChange(void (*store)(TBlock&, bool), bool checked);
    // A device field: the typed number checked by its row and written when taken.
    void DeviceNumberChange(QLineEdit& edit);
    // The edit's text under its row's rule and the setting it edits (of the shown block, for a block's).
    TRuleResult CheckNumber(const QLineEdit& edit);

    std::vector<TModbusBlock*> FSelectedBlocks;  // not owned
    TModbusBlock* FSelectedBlock = nullptr;      // not owned
    int FBlockUpdateOff = 0;

    QTabWidget* PageControl;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    QWidget* TabSheet4;

    QLineEdit* IDEdit;
    QLineEdit* DeviceNameEdit;
    QLineEdit* DescrEdit;
    QGroupBox* ChannelsGroupBox;
    QWidget* SelectChannelsPanel;
    std::array<QCheckBox*, 2> RTUBoxes{};  // RTUOverIPCheckBox, ResRTUOverIPCheckBox
    QCheckBox* EnablePollBox;

    QGroupBox* BlocksGroupBox;
    QListWidget* BlockListBox;
    QPushButton* AddBlockButton;
    QPushButton* RemoveBlockButton;
    QPushButton* RecalcBlocksButton;
    QWidget* BlockPanel;
    QLineEdit* BlockNameEdit;
    QComboBox* CmdBox;
    std::array<QLineEdit*, 3> AddressEdits{};  // StartRegEdit, EndRegEdit, CountEdit
    QLineEdit* PeriodEdit;
    QLineEdit* ResPeriodEdit;
    QCheckBox* EnableBlockCheckBox;
    QLineEdit* TryCountEdit;
    QLineEdit* TryDelayEdit;
    QCheckBox* FixedBlockCheckBox;
    QCheckBox* EnableOPCCheckBox;

    QComboBox* AllTagsComboBox;
    QCheckBox* Use05CmdBox;
    QCheckBox* Use06CmdBox;
    QCheckBox* WritePollBox;
    QLineEdit* RegsCountEdit;
    QLineEdit* BitsCountEdit;
    QLineEdit* RegsBreakEdit;
    QLineEdit* BitsBreakEdit;
    QCheckBox* IgnoreModbusTCPLengthBox;
};

// Registers the form for the Modbus device and the SPT 940 over Modbus.
void RegisterModbusDeviceForm();

}  // namespace orvik
