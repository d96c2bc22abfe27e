#pragma once
// The tag form of Modbus devices: where a register tag's value lives (space, read address and an
// optional write address of its own, in decimal or hexadecimal), its data type with the register
// count and byte order that follow from it, the significant bits of a UInt16, access and the OPC
// flags. Every change goes into the working tag at once; the scale panel and the MQTT panel have
// pages of their own. The plain settings (space, size, byte order, bits, access, the OPC flags) are
// rows of its table; the data type and the addresses are the form's own.
#include <array>
#include <string>
#include <vector>

#include "drivers/modbus/ModbusSpace.h"
#include "foundation/Variants.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;

namespace orvik {

class TModbusRegister;

namespace ModbusTagFormTexts {
inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* ScalePage = "Масштаб и лимиты";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* NameLabel = "Имя тега";
inline constexpr const char* DescriptionLabel = "Описание тега";
inline constexpr const char* DataTypeLabel = "Тип данных";
inline constexpr const char* SpaceLabel = "Команда чтения";
inline constexpr const char* AddressLabel = "Адрес чтения";
inline constexpr const char* WriteAddressLabel = "Адрес записи";
inline constexpr const char* Hex = "HEX";
inline constexpr const char* SizeLabel = "Размер в регистрах";
inline constexpr const char* FormatLabel = "Формат данных";
inline constexpr const char* EnableBits = "Значимые биты";
inline constexpr const char* BitsBetween = "...";
inline constexpr const char* AccessLabel = "Доступ";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";
inline constexpr const char* PollOnce = "Однократный опрос";
inline constexpr const char* PollOnceHint = "Параметр будет опрошен один раз";

inline constexpr std::array<const char*, 4> BoolSpaces{"COILS (0x01)", "DISCRETE INPUTS (0x02)",
                                                       "HOLDING REGS (0x03)", "INPUT REGS (0x04)"};
inline constexpr std::array<const char*, 2> RegisterSpaces{"HOLDING REGS (0x03)", "INPUT REGS (0x04)"};
inline constexpr std::array<const char*, 3> Access{"Чтение и запись", "Только чтение", "Только запись"};

// The items of the data type list and what each one sets.
struct TDataTypeItem {
    const char* Caption;
    TVarType Type;
    bool UnixTime;
    TModbusStringType StringType;
};
inline constexpr std::array<TDataTypeItem, 13> DataTypes{{
    {"Bool", varBoolean, false, mstASCII},
    {"UInt16", varWord, false, mstASCII},
    {"Int16", varSmallint, false, mstASCII},
    {"UInt32", varLongWord, false, mstASCII},
    {"Int32", varInteger, false, mstASCII},
    {"UInt64", varUInt64, false, mstASCII},
    {"Int64", varInt64, false, mstASCII},
    {"Float", varSingle, false, mstASCII},
    {"Double", varDouble, false, mstASCII},
    {"DateTime", varDate, false, mstASCII},
    {"UnixTime", varDate, true, mstASCII},
    {"String (ASCII)", varOleStr, false, mstASCII},
    {"String (Unicode)", varOleStr, false, mstUnicode},
}};
// Shown for a stored type the list does not hold.
inline constexpr int OtherDataTypeItem = 1;
}  // namespace ModbusTagFormTexts

// The form's rows, over the working tag.
const TTagFormTable& ModbusTagFormTable();

class TModbusTagForm : public TTableTagForm {
public:
    TModbusTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

    // The item of the data type list that shows the tag's type.
    static int DataTypeItemOf(const TModbusRegister& tag);
    // The byte orders offered for a value of the tag's size (a string counts as one register); the
    // second is the default.
    static std::vector<TModbusFormat> FormatsOf(const TModbusRegister& tag);
    // What the rows offer follows the type: a space, byte order and last bit the tag's type does
    // not offer become the first it does.
    static void FitToType(TModbusRegister& tag);

protected:
    void PrimaryInit() override;
    void FieldChanged(const TTagFieldRow& row) override;

private:
    TModbusRegister& Register() const;

    void ShowAddress();
    void SetSplitControls();
    // The rows and addresses again after the type or space changed.
    void ShowTypeRows();
    // The write address is the user's only while split, when editable.
    void EnableWriteAddress();
    // The reason a typed address is refused, empty once it is the tag's.
    std::string ReadAddress(const QString& text, bool write);

    void DataTypeChange(int item);
    void AddressChange();
    void WriteAddressChange();
    void SplitClick(bool split);

    QComboBox* TagDataTypeBox;
    QLineEdit* TagAddressEdit;
    QLineEdit* WriteAddrEdit;
    // Closed lock (unchecked): the write address follows the read address; open (checked): its own.
    QToolButton* SplitAddresButton;
    QCheckBox* HexAddCheckBox;
    QWidget* WriteAddressPanel;
    QWidget* BitsPanel;
    std::vector<QLabel*> FLabels;
};

// Registers the form for the Modbus device types; repeated calls register once.
void RegisterModbusTagForm();

}  // namespace orvik
