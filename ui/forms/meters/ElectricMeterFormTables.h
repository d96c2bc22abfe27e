#pragma once
// The field tables of the device forms of the single-phase Mercury meters, the CE303, the CC-101 and
// CC-301 and the SEM-3 summator: the device page with the meter's address, the link page with the
// channels and the tries, a page of the kind's own settings and the MQTT page. All are written at once.
#include <cstdint>
#include <string_view>

#include "ui/forms/common/FieldTable.h"

namespace orvik {

namespace ElectricMeterFormTexts {
// Followed by the device's type string.
inline constexpr const char* Mercury200Caption = "Настройка ";
inline constexpr const char* CE303Caption = "Настройка CE303";
inline constexpr const char* Gran101Caption = "Настройки CC-101";
inline constexpr const char* Gran301Caption = "Настройки CC-301";
inline constexpr const char* UspdCaption = "Настройки сумматора СЭМ-3";
inline constexpr const char* NetNumber = "Сетевой номер";
inline constexpr const char* NetAddress = "Сетевой адрес";
inline constexpr const char* OtherPage = "Разное";
inline constexpr const char* PasswordBox = " Пароль ";
inline constexpr const char* Password = "Пароль";
inline constexpr const char* ProgMode = "Режим программирования";
inline constexpr const char* SilentTime = "Время ожидание данных прибором, мс";
inline constexpr const char* MaxCorrection = "Макс. величина коррекции, сек";
inline constexpr const char* MaxCorrectionHint = "Максимальная величина коррекции";
inline constexpr const char* MaxCorrectionRange = "Величина коррекции должна быть от 1 до 29 секунд";
inline constexpr const char* CE303HourRange = "Значение часа должно быть в диапазоне от 0 до 23";
inline constexpr const char* CE303MinuteRange = "Минута должна быть в диапазоне от 0 до 59";
inline constexpr const char* PasswordTooLong = "Пароль не может содержать более %u символов";
inline constexpr const char* CorrMode = "Режим автоматической коррекции";
inline constexpr const char* CorrNone = "Нет";
inline constexpr const char* CorrCorrect = "Корректировка";
inline constexpr const char* CorrSynch = "Синхронизация";
inline constexpr const char* GranHourMax = "Значение часа не может быть больше 23";
inline constexpr const char* GranMinuteMax = "Значение минуты не может быть больше 59";
inline constexpr const char* GranSecondMax = "Значение секунды не может быть больше 59";
inline constexpr const char* UsePassword = "Доступ с паролем";
inline constexpr const char* DateTimeBox = "Дата и время";
inline constexpr const char* DateTimePeriod = "Период опроса времени прибора, мс";
}  // namespace ElectricMeterFormTexts

// Object names the forms reach by hand.
namespace ElectricMeterFormNames {
inline constexpr const char* Password = "PasswordEdit";
inline constexpr const char* UsePassword = "PasswordCheckBox";
}  // namespace ElectricMeterFormNames

// Passwords of the CC-101, CC-301 and SEM-3 are at most this long.
inline constexpr std::size_t MeterPasswordLength = 8;

// The Mercury 200, 203 and 206: the serial number in full 32 bits, the tries.
const TDeviceFormTable& Mercury200FormTable();
// The CE303: the address and password cut to what the protocol carries, the answer wait, the daily
// clock correction with its largest step.
const TDeviceFormTable& CE303FormTable();
// The CC-101 and CC-301 (captioned by the form): the password, the correction mode and its time.
const TDeviceFormTable& GranElectroFormTable();
// The SEM-3: the password behind "Доступ с паролем", whose state the form keeps in *usePassword (the
// box has no setting: it shows whether a password is stored, and unchecking it clears the password).
TDeviceFormTable UspdFormTable(bool* usePassword);

// A number of zero or more read in 64 bits, so a serial number above the 32-bit signed range is
// taken; the width of its setting bounds it then.
TRuleResult UnsignedNumber(std::string_view text);

}  // namespace orvik
