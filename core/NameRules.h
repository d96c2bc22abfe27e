#pragma once
// The rule of each kind of name, in one place: every road that makes or renames an object (its form
// at OK, paste, a template, a CSV row, a written setting) asks the kind's rule, and the loader asks
// its stored part, so what a file could not bring back is refused where the name is typed, with the
// same reason.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

enum class TNameKind { nkDevice, nkGroup, nkTag, nkChannel, nkBroker, nkOPCServer, nkAccount };

namespace NameRulesTexts {
// A "." (the separator of full names), nothing, or blanks only.
inline constexpr const char* InvalidName = "Некорректное имя!";
inline constexpr const char* InvalidTagName = "Некорректное имя тега!";
// Over the bound: the bound, then the name's length, in bytes.
inline constexpr const char* DeviceTooLong = "имя устройства длиннее %u байт (%u байт)";
inline constexpr const char* GroupTooLong = "имя группы длиннее %u байт (%u байт)";
inline constexpr const char* TagTooLong = "имя тега длиннее %u байт (%u байт)";
inline constexpr const char* ChannelTooLong = "имя канала связи длиннее %u байт (%u байт)";
inline constexpr const char* BrokerTooLong = "имя брокера длиннее %u байт (%u байт)";
inline constexpr const char* OPCServerTooLong = "имя OPC сервера длиннее %u байт (%u байт)";
inline constexpr const char* AccountTooLong = "логин длиннее %u байт (%u байт)";
}  // namespace NameRulesTexts

// The longest name of every kind, in bytes. A device's, group's and tag's names are copied into the
// full name of every tag below them, so a longer one would make each rebuild of the names copy
// megabytes per tag; the other kinds' names are shown in lists and logged, and take the same bound.
inline constexpr std::size_t MaxNameBytes = 4096;

// Why a stored file's name of the kind is not taken (empty: it is): the length alone, so a file
// written before the other rules keeps loading.
std::string StoredNameRefusal(TNameKind kind, std::string_view name);

// Why a name of the kind may not be given to an object (empty: it may): the stored rule, and for a
// device, a group or a tag no "." and something besides blanks. An empty tag name gives a full name
// ending in "." that the OPC servers cannot publish, an empty device name gives its tags full names
// starting with one, and an empty group name one with an empty step that a saved file cannot bring
// back; a name of blanks shows as a blank node in the tree, which the user cannot tell from none.
// Uniqueness and the kind's list rules are the caller's concern.
std::string NameRefusal(TNameKind kind, std::string_view name);

}  // namespace orvik
