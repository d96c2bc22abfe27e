#pragma once
// What the channels dialog decides apart from its widgets: the item tables of its lists and the
// values they stand for, the name, number and inactivity rules, the list's row texts and their
// order, the kinds a new channel may be, and how the edited channels replace the configuration's.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/forms/common/FieldTable.h"

namespace orvik {

class TChannel;
class TChannelsList;
class TConfiguration;

namespace ChannelsRulesTexts {
inline constexpr const char* NameHint = "Уникальное название канала связи";
// The entry for no channel in the device forms' channel lists: no channel may carry it.
inline constexpr const char* NoChannel = "Не используется";
inline constexpr const char* BadName = "Недопустимое имя канала связи";
inline constexpr const char* NameTaken = "Канал с таким именем уже существует";
inline constexpr const char* InactivityTooShort = "Время неактивности должно быть больше таймаута";
}  // namespace ChannelsRulesTexts

// An item of a drop-down list and the stored value it stands for.
struct TChannelItem {
    const char* Text;
    int Value;
};

inline constexpr std::array<TChannelItem, 15> SpeedItems{{{"110", 110},
                                                          {"300", 300},
                                                          {"600", 600},
                                                          {"1200", 1200},
                                                          {"2400", 2400},
                                                          {"4800", 4800},
                                                          {"9600", 9600},
                                                          {"14400", 14400},
                                                          {"19200", 19200},
                                                          {"38400", 38400},
                                                          {"56000", 56000},
                                                          {"57600", 57600},
                                                          {"115200", 115200},
                                                          {"128000", 128000},
                                                          {"256000", 256000}}};
inline constexpr std::array<TChannelItem, 3> ParityItems{{{"нет", 0}, {"нечетный", 1}, {"четный", 2}}};
inline constexpr std::array<TChannelItem, 3> StopBitsItems{{{"1", 0}, {"1,5", 1}, {"2", 2}}};
inline constexpr std::array<TChannelItem, 2> ByteSizeItems{{{"7", 7}, {"8", 8}}};
inline constexpr std::array<TChannelItem, 3> DTRItems{{{"DISABLE", 0}, {"ENABLE", 1}, {"HANDSHAKE", 2}}};
inline constexpr std::array<TChannelItem, 4> RTSItems{
    {{"DISABLE", 0}, {"ENABLE", 1}, {"HANDSHAKE", 2}, {"TOGGLE", 3}}};
inline constexpr std::array<TChannelItem, 3> SNMPProtocolItems{
    {{"Версия 1", 0}, {"Версия 2c", 1}, {"Версия 3", 3}}};
inline constexpr std::array<TChannelItem, 3> SNMPCryptTypeItems{
    {{"Без шифрования", 0}, {"Авторизация без шифрования", 1}, {"Авторизация с шифрованием", 2}}};
inline constexpr std::array<TChannelItem, 2> SNMPAutorizationItems{{{"MD5", 0}, {"SHA1", 1}}};
inline constexpr std::array<TChannelItem, 3> SNMPCryptItems{{{"DES", 0}, {"3DES", 1}, {"AES", 2}}};
// The kinds of a new channel, in the order the kind dialog offers them.
inline constexpr std::array<const char*, 4> ChannelKindItems{"COM порт", "Ethernet клиент", "Ethernet сервер",
                                                             "SNMP"};
// The SNMP version whose security settings the dialog shows.
inline constexpr int SNMPVersion3 = 3;

// The item a stored value shows: the serial lists show their first fitting item for a value they do
// not hold ("9600", "нет", "1", "7"); the protocol list shows nothing new (none).
int SpeedIndex(std::uint32_t baudRate);
int ParityIndex(int parity);
int StopBitsIndex(int stopBits);
int ByteSizeIndex(int byteSize);
std::optional<int> SNMPProtocolIndex(int version);

// The number rule of the dialog's numeric fields, as their row's rule: a non-negative 32-bit integer
// no greater than max. A text that is no such number is refused with the field's own hint (the field
// only turns red); a number above max with the range, never cut to its low bits. The setting's own
// range then applies as for every bound field.
inline constexpr std::int64_t MaxChannelNumber = 0xFFFFFFFF;
inline constexpr std::int64_t MaxChannelPort = 65535;
TFieldRule ChannelNumberRule(std::int64_t max, const char* hint);

// Why the channel may not take the name (empty: it may): the entry for no channel, or the name of
// another channel of the list, both without regard to case; its own name is always allowed.
std::string ChannelNameRefusal(const TChannelsList& channels, const TChannel& channel, std::string_view name);
// A TCP client's inactivity time (s) is no limit (0) or longer than its time-out (ms); the product
// is taken in 64 bits, so a large time never wraps round to "no limit".
bool InactivityAccepted(std::uint32_t inactiveSeconds, std::uint32_t timeoutMs);

// The cells of the channel's row: name, "IP адрес (COM)", "Порт", "Тип".
struct TChannelRow {
    std::string Name;
    std::string Address;
    std::string Port;
    std::string Type;
};
TChannelRow ChannelRow(TChannel& channel);
// Two rows by their cells of a column, ascending (<0, 0, >0): name and address as texts without
// regard to case, the port as a number (a text that is none counts 0); the kind column keeps rows as
// they are.
int CompareChannelCells(int column, const std::string& a, const std::string& b);

// The port a new serial channel takes: the first of the machine's ports, else the first legacy port.
// Only new channels: a stored one loads the port it names (and one naming none the class default).
inline constexpr const char* FallbackSerialPort = "/dev/ttyS0";
std::string NewSerialPortName(const std::vector<std::string>& machinePorts);

// A new channel with its class defaults, of the kind at that index of ChannelKindItems (none for
// another index); a serial one on NewSerialPortName of the machine's ports.
std::unique_ptr<TChannel> NewChannelOfKind(int kind, const std::vector<std::string>& machinePorts);

// The configuration's channels become the edited ones in their order (an unnamed one named
// "Канал №n"), the edited list is emptied, and every device binds its channels again by identity.
void ApplyChannels(TChannelsList& edited, TConfiguration& config);

}  // namespace orvik
