#pragma once
// What the Abak+ forms decide without a widget: their texts, the device form's field table, the
// rule that enables the parameter-base controls by the main channel, the versions of the base on
// disk, and the rows the entry picker offers for a subgroup.
#include <array>
#include <string>
#include <vector>

#include "ui/forms/common/FieldTable.h"

namespace orvik {

class TChannel;
class TMGroup;
class TSubGroup;
class TXParam;

namespace AbakFormTexts {
inline constexpr const char* DeviceCaption = "Настройка ИВК АБАК+";
inline constexpr const char* ModbusID = "Modbus ID";
inline constexpr const char* EnablePollWithoutOPC = "Разрешить опрос без OPC клиента";
inline constexpr const char* WritePoll = "Опрашивать теги после записи";
inline constexpr const char* ContractHour = "Контрактный час";
inline constexpr const char* ArchiveTime = "Время готовности архивной записи, мс";
// Two blanks before "ответа", as the hint has always read.
inline constexpr const char* ArchiveTimeHint =
    "OPC сервер ждёт в течении этого времени  ответа от прибора о готовности архивных данных";
inline constexpr const char* XParamsBox = " База параметров ";
inline constexpr const char* BaseVersion = "Текущая версия базы параметров";
inline constexpr const char* NotUseFTP = "Не использовать FTP";
inline constexpr const char* ReadBase = "Прочитать базу параметров";
inline constexpr const char* StopReading = "Остановить чтение базы параметров";
inline constexpr const char* StopReadingProgress = "Остановить чтение базы параметров (стр. %d из %d)";
inline constexpr const char* NoBase = "Не выбрана база параметров ИВК Абак!";
inline constexpr const char* BaseCaption = "База параметров";
inline constexpr const char* BaseRead = "База параметров успешно прочитана!";
inline constexpr const char* BaseReadError = "Ошибка чтения базы параметров!";
inline constexpr const char* RegsCount = "Размер блока в регистрах";
inline constexpr const char* RegsCountRange = "Регистров должно быть от 1 до 125 включительно";
inline constexpr const char* RegsBreak = "Разрыв в регистрах";
inline constexpr const char* RegsBreakRange = "Разрыв в регистрах должен быть от 1 до 125 включительно";
inline constexpr const char* TryCount = "Макс. кол-во отказов";
inline constexpr const char* TryDelay = "Ожидание после отказа, мс";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriod = "Период опроса рез. канала, мс";

inline constexpr const char* AbakTag = "Тег ИВК Абак+";
inline constexpr const char* SelectTag = "...";
inline constexpr const char* TagDescription = "Описание тега";
inline constexpr const char* NoParam = "Указанного параметра нет в базе!";

inline constexpr const char* PickerCaption = "Выбор тегов ИВК Абак+";
inline constexpr const char* PickerGroupsCaption = "Выбор группы с параметрами ИВК Абак+";
inline constexpr const char* ParamColumn = "Параметр";
inline constexpr const char* DescriptionColumn = "Описание";
inline constexpr const char* RemoveFromList = "Удалить из списка";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace AbakFormTexts

// The picker's sizes: the client area, the single-selection and group-selection widths, the columns.
namespace AbakPickerSizes {
inline constexpr int Width = 835;
inline constexpr int Height = 445;
inline constexpr int SingleWidth = 630;
inline constexpr int TreeOnlyWidth = 450;
inline constexpr int TreeWidth = 184;
inline constexpr int ChosenWidth = 202;
inline constexpr int ButtonsHeight = 41;
inline constexpr std::array<int, 2> Columns{150, 280};
}  // namespace AbakPickerSizes

// Every field written at once. The base group's controls are the form's own, inside "XParamsGroupBox".
const TDeviceFormTable& AbakDeviceFormTable();

// A node chosen in the picker's group mode: a main group, or a subgroup (then Group is none).
struct TAbakPickedGroup {
    TMGroup* Group = nullptr;
    TSubGroup* SubGroup = nullptr;
};

// The base controls: the read button and the no-FTP box.
struct TAbakBaseControls {
    bool ReadBase = false;
    bool NotUseFTP = false;
};
// mainChannel: the channel chosen as main, none for "Не используется" or no choice; rtuOverTcp: the
// main "RTU через TCP" box is checked. The controller's FTP server is reached over a network line only,
// and not while its frames go as RTU over TCP.
TAbakBaseControls AbakBaseControlsState(const TChannel* mainChannel, bool rtuOverTcp);

// The versions of the base on disk as the version list shows them, newest first.
std::vector<std::string> AbakBaseVersionItems();

// The entries of a subgroup the picker lists, in order: neither chosen already nor disabled.
std::vector<TXParam*> AbakPickerRows(const TSubGroup& subgroup, const std::vector<TXParam*>& chosen,
                                     const std::vector<TXParam*>& disabled);

}  // namespace orvik
