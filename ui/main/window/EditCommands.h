#pragma once
// The editing commands' side of the main window's logic: the dialogs they open, as the commands see
// them (IEditDialogs; the window gives the Qt forms, tests give fakes), their texts, and the rule that
// names a copied tag. The commands themselves are TMainFormBase's (EditCommands.cpp).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DeviceTypes.h"

namespace orvik {

class TDevice;
class TGroup;
class TTag;
class TXParam;
class TXParams;

namespace EditCommandsTexts {
inline constexpr const char* DeviceExistsBefore = "Устройство ";
inline constexpr const char* DeviceExistsAfter = " уже существует!";
inline constexpr const char* GroupExists = "Группа с таким именем уже существует!";
inline constexpr const char* SystemGroupExists =
    "Совпадение имени группы с именем уже существующей системной группы!";
inline constexpr const char* DeleteGroup = "Вы действительно хотите удалить группу ";
inline constexpr const char* DeleteAllGroupsAndTags =
    "Вы действительно хотите удалить все группы и теги устройства \"%s\"?";
inline constexpr const char* NoTagGroup = "Для добавления тега необходимо выбрать группу в устройстве.";
inline constexpr const char* DeleteTags = "Вы действительно хотите удалить выбранные тег(и)?";
inline constexpr const char* CopyPrefix = "Копия ";
inline constexpr const char* EmptyGroup = "Группа";
}  // namespace EditCommandsTexts

// How a device form run ended.
enum class TEditFormEnd { NoForm, Cancelled, Accepted };

struct TDeviceFormRequest {
    // Copied into the form's working copy first: the device to edit or a template (none: defaults).
    const TDevice* Source = nullptr;
    bool ReadOnly = false;
    // In the dialog register while shown (a form shown during a run is not).
    bool Registered = true;
    // After each OK: false when the caller refused the edited copy (and told the user); the same
    // form is shown again with the edits.
    std::function<bool(TDevice& edited)> Check;
};
struct TDeviceFormResult {
    TEditFormEnd End = TEditFormEnd::NoForm;
    std::unique_ptr<TDevice> Device;  // after OK: the edited working copy
};

// The several-tags dialog's fields: the two periods as typed, and the poll-once flag.
struct TTagsGroupSettingsEntry {
    bool PollOnce = false;
    std::string Period;
    std::string ResPeriod;
};

class IEditDialogs {
public:
    virtual ~IEditDialogs() = default;
    // The device catalogue; dtNone on Cancel.
    virtual TDeviceType ChooseDeviceType() = 0;
    virtual TDeviceFormResult RunDeviceForm(TDeviceType type, const TDeviceFormRequest& request) = 0;
    // The group dialog of the device's kind (none: a device folder); it writes into group on OK.
    virtual bool ShowGroupForm(TDevice* device, TGroup& group, bool readOnly) = 0;
    // Edits tag, or makes a new one into created when tag is none; true when a tag was written.
    virtual bool ShowTagForm(TDevice& device, TGroup* group, TTag* tag, bool readOnly,
                             std::unique_ptr<TTag>* created) = 0;
    // The several-tags dialog shown with preset; what it holds after OK, none on Cancel.
    virtual std::optional<TTagsGroupSettingsEntry> AskTagsGroupSettings(
        const TTagsGroupSettingsEntry& preset) = 0;
    // Entries of an Abak+ base chosen for new tags, several at once, those in disabled not offered;
    // none on Cancel (and where no picker is given).
    virtual std::vector<TXParam*> ChooseAbakParams(TXParams* /*base*/,
                                                   const std::vector<TXParam*>& /*disabled*/) {
        return {};
    }
};

// The decimal text one greater than digits, leading zeros dropped ("007" gives "8", "99" gives
// "100"); done on the text, so no run of digits is too long.
std::string IncrementDecimalText(std::string_view digits);

// The first name the scan finds free: the name itself; else, without trailing digits, "Копия " put
// in front again and again; with them, the prefix followed by the next count.
std::string NextFreeName(std::string name, const std::function<bool(const std::string&)>& taken);

// A name for a tag of the device in group that no tag of the device bears in full: the name itself
// when free; else, without trailing digits, "Копия " put in front again and again; with them, the
// prefix followed by the next free count.
std::string GetTagFreeName(TDevice& device, TGroup* group, const std::string& name);

}  // namespace orvik
