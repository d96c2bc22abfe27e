#pragma once
// What the main window's small dialogs compute apart from their widgets: the statistics window's
// running time, the tag search of the find command and the value dialog's conversion of the typed
// text into the tag's type.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Variants.h"

namespace orvik {

class TDevicesList;
class TTag;

namespace SmallDialogsTexts {
inline constexpr const char* WorkTime = "%d д. %d ч. %d м. %d с.";
inline constexpr const char* NoMatch = "Нет совпадений по указанному имени";
}  // namespace SmallDialogsTexts

// Whole seconds of running split into days, hours, minutes and seconds.
std::string WorkTimeText(std::int64_t seconds);

// The tags whose short name matches the text, in device and tag order: both lower-cased unless case
// counts; equal when exactMatch, else the name contains the text.
std::vector<TTag*> FindTags(const TDevicesList& devices, const std::string& text, bool exactMatch,
                            bool caseSensitive);
// The warning of a search without a match: the text as it was compared.
std::string NoMatchText(const std::string& text, bool caseSensitive);

// The typed text as the value of a tag of that type: a date or a string for 7, 8, 272 and 273, the
// Boolean of "TRUE"/"FALSE" for 11, a double for a scaled tag, else the tag's own type, in the
// process formats. Raises the conversion error, which says why, for a text that does not convert; an
// integer type refuses a fraction rather than round it.
TVariant ValueFromText(const std::string& text, TVarType type, bool scaled);

}  // namespace orvik
