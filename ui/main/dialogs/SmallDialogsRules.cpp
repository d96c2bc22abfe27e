/*
 * Holds the computations of the small dialogs as plain functions without widgets or state of their
 * own. FindTags and NoMatchText belong together: both lower-case the text under the same flag, so
 * the warning quotes what was really compared.
 */
#include "ui/main/dialogs/SmallDialogsRules.h"

#include <fmt/printf.h>

#include "channels/ChannelsList.h"
#include "core/DevicesListUnit.h"
#include "core/DevicesUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "foundation/FormatsUnit.h"

namespace orvik {

// Each remainder is divided by the next smaller unit. 93784 seconds give 1 day with 7384 left,
// then 2 hours with 184 left, then 3 minutes and 4 seconds.
std::string WorkTimeText(std::int64_t seconds) {
    constexpr std::int64_t Minute = 60, Hour = 60 * Minute, Day = 24 * Hour;
    return fmt::sprintf(SmallDialogsTexts::WorkTime, seconds / Day, seconds % Day / Hour,
                        seconds % Hour / Minute, seconds % Minute);
}

// Returns the devices' own tags, not copies, so a result can outlive a tag that is deleted later.
// An empty text without exactMatch is contained in every name and so finds all tags.
std::vector<TTag*> FindTags(const TDevicesList& devices, const std::string& text, bool exactMatch,
                            bool caseSensitive) {
    const std::string wanted = caseSensitive ? text : Utf8LowerCase(text);
    std::vector<TTag*> found;
    for (TDevice* device : devices) {
        const TTagsList& tags = device->GetTags();
        for (std::size_t i = 0; i < tags.GetCount(); ++i) {
            TTag* tag = tags.GetItem(static_cast<long>(i));
            const std::string name = caseSensitive ? tag->GetName() : Utf8LowerCase(tag->GetName());
            if (exactMatch ? name == wanted : name.find(wanted) != std::string::npos) found.push_back(tag);
        }
    }
    return found;
}

std::string NoMatchText(const std::string& text, bool caseSensitive) {
    return std::string(SmallDialogsTexts::NoMatch) + " \"" + (caseSensitive ? text : Utf8LowerCase(text)) +
           "\"";
}

TVariant ValueFromText(const std::string& text, TVarType type, bool scaled) {
    const TVariant typed{text};
    // These types are settled before the scale is looked at, so the scaled flag has no effect on
    // them.
    switch (type) {
        case varDate:
        case varOleStr:
        case varBoolean:
        case varUnixTime:
        case varLocalText:
            return VarAsType(typed, type);
        default:
            break;
    }
    // A scaled tag takes fractions whatever its own type: "1.5" for a scaled varWord becomes the
    // double 1.5, while the same text unscaled is refused below.
    if (scaled) return VarAsType(typed, varDouble);
    return VarAsTypeUnrounded(typed, type);
}

}  // namespace orvik
