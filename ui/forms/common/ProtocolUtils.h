#pragma once
// What the protocol tool windows compute from a typed packet: the Owen text form decoded or made,
// the cryopump checksum character and the IEC 61107 block check character, each as the texts the
// window shows. No Qt; the windows only show the results.
#include <string>
#include <string_view>

namespace orvik {

namespace ProtocolUtilsTexts {
inline constexpr const char* OwenCaption = "Протокол Овен";
inline constexpr const char* CryoCaption = "Cryopump Systems";
inline constexpr const char* IEC61107Caption = "Протокол МЭК 61170";
inline constexpr const char* OwenPacket = "Пакет протокола Овен";
inline constexpr const char* IEC61107Packet = "Пакет протокола МЭК 61107";
inline constexpr const char* DataPacket = "Пакет с данными";
inline constexpr const char* PacketCRC = "CRC из пакета";
inline constexpr const char* CalcCRC = "CRC расч.";
inline constexpr const char* Decode = "Проверить и расшифровать";
inline constexpr const char* Encode = "Преобразовать в протокол Овен";
inline constexpr const char* CryoPacket = "Пакет";
inline constexpr const char* CryoHexPacket = "HEX Пакет";
inline constexpr const char* Calc = "Расчитать";
inline constexpr const char* CryoCalcFormat = "%s (%s)";
inline constexpr const char* NoBuffer = "Не удалось преобразовать строку в буфер с данными";
inline constexpr const char* NoOwenHex = "Не удалось преобразовать пакет Овен в HEX формат";
}  // namespace ProtocolUtilsTexts

// A checked packet: the error text to show (nothing else filled), or the data and the two CRCs
// (a CRC stays empty where the packet is too short to carry one).
struct TPacketCheck {
    std::string Error;
    std::string Data;
    std::string PacketCRC;
    std::string CalcCRC;
};

// The characters of an Owen text form as hex bytes (as the traffic log shows them): the decoded
// bytes, the CRC computed over all but the last two and the last two as sent, high byte first.
TPacketCheck DecodeOwenPacket(std::string_view hexText);
// A frame without its CRC as hex bytes: its text form, CRC appended, as hex bytes (Data), or Error.
TPacketCheck EncodeOwenData(std::string_view hexText);

// The bytes of a cryopump packet text (the project code page) as hex.
std::string CryoHexPacket(std::string_view text);
// The last character in hex (PacketCRC) and "<checksum of the others in hex> (<its character>)"
// (CalcCRC); both empty for an empty text.
TPacketCheck CheckCryoPacket(std::string_view text);

// An IEC 61107 packet as hex bytes: its readable form (SOH, STX…), the block check character of all
// but the last byte and the last byte, each as two hex digits.
TPacketCheck DecodeIEC61107Packet(std::string_view hexText);

}  // namespace orvik
