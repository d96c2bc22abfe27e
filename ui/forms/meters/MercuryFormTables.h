#pragma once
// The field tables of the electricity meters' device forms: the Mercury 230 and the one form of the
// SET-4TM, PSCh-4TM and SEB-1TM models. Both write at once; both share the clock-correction and
// ratio panels (CorrectionPanels.h) and show the test period in whole seconds.
#include <string>

#include "core/DeviceTypes.h"
#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace MercuryFormTexts {
inline constexpr const char* Mercury230Caption = "Настройка Меркурий 230";
// Followed by the device's type string.
inline constexpr const char* SetCaption = "Настройка ";
inline constexpr const char* OtherPage = "Разное";
inline constexpr const char* NetNumber = "Сетевой номер";
inline constexpr const char* NetNumberAbove240 = "Сетевой номер не может быть больше 240!";
inline constexpr const char* Password = " Пароль ";
inline constexpr const char* Passwords = " Пароли ";
inline constexpr const char* Access = "Доступ";
inline constexpr const char* Consumer = "Потребитель";
inline constexpr const char* Owner = "Хозяин";
inline constexpr const char* UserPassword = "Пароль";
inline constexpr const char* PasswordTooLong = "Пароль не может иметь более 6 символов!";
inline constexpr const char* HexPassword = "Пароль в HEX символах";
inline constexpr const char* TestPeriod = "Период тестирования, с";
inline constexpr const char* BuffSize = "Размер буфера для чтения профиля";
inline constexpr const char* BuffBelow15 = "Размер буфера не может быть менее 15 байт!";
inline constexpr const char* BuffAbove255 = "Размер буфера не может быть более 255 байт!";
inline constexpr const char* MaxBuffSize = "Максимальный размер буфера";
inline constexpr const char* MaxBuffSizeHint = "Размер буфера для приема профилей мощностей";
inline constexpr const char* ExtendedID = "Расширенный сетевой номер";
inline constexpr const char* BadAddress = "Недопустимый сетевой адрес!";
inline constexpr const char* HourRange = "Час должен быть в диапазоне от 0 до 23";
inline constexpr const char* MinuteRange = "Минута должна быть в диапазоне от 0 до 59";
inline constexpr const char* SecondRange = "Секунда должна быть в диапазоне от 0 до 59";
}  // namespace MercuryFormTexts

namespace MercuryFormNames {
inline constexpr const char* ID = "IDEdit";
inline constexpr const char* ExtendedID = "ExtCheckBox";
inline constexpr const char* AdminPassword = "AdminPasswordEdit";
}  // namespace MercuryFormNames

const TDeviceFormTable& Mercury230FormTable();
// One table for the sixteen models; the form captions it by the model.
const TDeviceFormTable& SetFormTable();

// The sixteen SET-4TM, PSCh-4TM and SEB-1TM models.
const std::vector<TDeviceType>& SetDeviceTypes();
// The three early SET-4TM models, which know no extended network number.
bool HasShortIDOnly(TDeviceType type);
// The SET network number as typed, against the extended switch as the form shows it: empty when
// taken, else why not.
std::string SetIDRefusal(std::int64_t id, bool extended);

}  // namespace orvik
