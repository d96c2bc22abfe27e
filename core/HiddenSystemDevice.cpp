/*
 * Implements a hidden device whose tags publish the clock, project details, counts and the program
 * version. SpecificInit creates the group and then the tags with starting values, Start fills in
 * what comes from the FSources callbacks, and ProcessQueue refreshes the clock on each call.
 * Values are first set on the tags, and UpdateTags then passes on those that are due. The tag
 * pointers kept in fields refer to the same tags that the loops reach through FSystemTags.
 */
#include "core/HiddenSystemDevice.h"

#include "foundation/OPCQuality.h"
#include "foundation/OSUnit.h"

namespace orvik {

TSystemInfoDevice::TSystemInfoDevice() {
    Init();
}

TSystemInfoDevice::~TSystemInfoDevice() = default;

// The current and the old quality both start as good, so a new tag begins with no difference
// between them.
TSystemTag* TSystemInfoDevice::PrepareTag(const std::string& name, const std::string& description,
                                          TVarType type, const TVariant& value) {
    TSystemTag* tag =
        CreateSystemTag(name, description, nullptr, FGroup, TTagAccessType::atRead, value, type);
    tag->InitValues(value);
    tag->SetQuality(OPC_QUALITY_GOOD);
    tag->SetOldQuality(OPC_QUALITY_GOOD);
    return tag;
}

void TSystemInfoDevice::SpecificInit() {
    FPermissions = HIDDEN_DEVICE;
    FDeviceType = dtSystemInfo;
    FName = DeviceName;
    // Its own "_System" group instead of the "System" group of other devices.
    FSystemGroups.Clear();
    auto* group = new TGroup(true);
    group->SetName(DeviceName);
    FSystemGroups.Add(group);
    // PrepareTag hands FGroup to each tag it creates, so the group must be in place before the
    // first tag.
    FSystemGroup = FGroup = group;

    const auto p = TDateTime::Now().Decode();
    // The decoded parts are ints; they are narrowed to 16 bits to match the varWord type of their
    // tags.
    auto u16 = [](int v) { return TVariant(static_cast<std::uint16_t>(v)); };
    FDate = PrepareTag("Date", SystemInfoTexts::DateDesc, varDate, TVariant(TDateTime::Now()));
    FYear = PrepareTag("Year", SystemInfoTexts::YearDesc, varWord, u16(p.Year));
    FMonth = PrepareTag("Month", SystemInfoTexts::MonthDesc, varWord, u16(p.Month));
    FDay = PrepareTag("Day", SystemInfoTexts::DayDesc, varWord, u16(p.Day));
    FHour = PrepareTag("Hour", SystemInfoTexts::HourDesc, varWord, u16(p.Hour));
    FMinute = PrepareTag("Minute", SystemInfoTexts::MinuteDesc, varWord, u16(p.Minute));
    FSecond = PrepareTag("Second", SystemInfoTexts::SecondDesc, varWord, u16(p.Second));
    // The counts, paths and service flag hold placeholders until Start reads the sources.
    FTagsCount = PrepareTag("TagsCount", SystemInfoTexts::TagsCountDesc, varLongWord,
                            TVariant(static_cast<std::uint32_t>(0)));
    FDevicesCount = PrepareTag("DevicesCount", SystemInfoTexts::DevicesCountDesc, varLongWord,
                               TVariant(static_cast<std::uint32_t>(0)));
    FFullPath = PrepareTag("FullProjectName", SystemInfoTexts::FullProjectNameDesc, varOleStr,
                           TVariant(std::string()));
    FConfig = PrepareTag("ProjectName", SystemInfoTexts::ProjectNameDesc, varOleStr, TVariant(std::string()));
    const std::string version = VersionInfo().GetFileVersion();
    FVersion = PrepareTag("Version", SystemInfoTexts::VersionDesc, varOleStr, TVariant(version));
    // An unknown version is shown as Null with out-of-service quality, replacing the good quality
    // PrepareTag gave it.
    if (version.empty()) {
        FVersion->SetValue(TVariant::Null());
        FVersion->SetQuality(OPC_QUALITY_OUT_OF_SERVICE);
    }
    FService = PrepareTag("IsService", SystemInfoTexts::IsServiceDesc, varBoolean, TVariant(false));
    // This walks the tags that exist, so it comes after the last one is created.
    UpdateTagsNames();
}

void TSystemInfoDevice::SaveSettings(INode& writer) {
    writer.AppendString("type", TypeKey);
    SaveSystemTagsSettings(writer);
}

// Compares the short name, such as "Year", case-sensitively and returns null when nothing matches.
TSystemTag* TSystemInfoDevice::FindTag(const std::string& name) const {
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i) {
        auto* tag = static_cast<TSystemTag*>(FSystemTags.GetItem(static_cast<long>(i)));
        if (tag->GetName() == name) return tag;
    }
    return nullptr;
}

// Each source callback may be unset: a count then reads 0, the path is empty and the service flag
// is false.
void TSystemInfoDevice::Start(bool) {
    auto count = [](const std::function<std::size_t()>& f) {
        return TVariant(static_cast<std::uint32_t>(f ? f() : 0));
    };
    FTagsCount->SetValue(count(FSources.UserTagsCount));
    FDevicesCount->SetValue(count(FSources.VisibleDevicesCount));
    const std::string path = FSources.ConfigPath ? FSources.ConfigPath() : std::string();
    FFullPath->SetValue(TVariant(path));
    // The project name is what follows the last slash: in "/a/b.xml" that slash is at 2, so the
    // text from 3 on, "b.xml", is taken. Without a slash the whole path is used.
    FConfig->SetValue(
        TVariant(path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1)));
    FService->SetValue(TVariant(FSources.IsService && FSources.IsService()));
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i)
        FSystemTags.GetItem(static_cast<long>(i))->SetOwner(this);
}

// The date tag is set on every call, while the six parts are set together when any of them differs
// from FClockParts.
bool TSystemInfoDevice::ProcessQueue() {
    const TDateTime now = TDateTime::Now();
    FDate->SetValue(TVariant(now));
    // Within one second the parts keep their values: they are set (and compared) once a second.
    const auto p = now.Decode();
    const std::array<int, 6> parts{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second};
    if (parts != FClockParts) {
        FClockParts = parts;
        // The order must match that of parts, since the two arrays are paired by index.
        TSystemTag* const tags[] = {FYear, FMonth, FDay, FHour, FMinute, FSecond};
        for (std::size_t i = 0; i < parts.size(); ++i)
            tags[i]->SetValue(TVariant(static_cast<std::uint16_t>(parts[i])));
    }
    UpdateTags();
    return false;
}

void TSystemInfoDevice::UpdateTags() {
    // A tag nobody set since the last call has nothing new to publish (a forced report aside).
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i) {
        TTag* tag = FSystemTags.GetItem(static_cast<long>(i));
        // TakeWalkDue stands first so that it is called for every tag; with the operands swapped,
        // a set FPollFlag would skip it.
        if (!tag->TakeWalkDue() && !tag->FPollFlag) continue;
        ++FUpdateVisits;
        tag->UpdateOnChange();
    }
}

// Does nothing when the environment offers no global list. Otherwise that list receives the same
// tag pointers, not copies.
void TSystemInfoDevice::UpdateGlobalTagsList() {
    auto& env = DeviceEnvironment();
    TTagsList* global = env.GlobalTagsList ? env.GlobalTagsList() : nullptr;
    if (!global) return;
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i)
        global->Add(FSystemTags.GetItem(static_cast<long>(i)));
}

void TSystemInfoDevice::UpdateTagsNames(bool) {
    for (std::size_t i = 0; i < FSystemTags.GetCount(); ++i) {
        TTag* tag = FSystemTags.GetItem(static_cast<long>(i));
        // DeviceName appears twice, once for the device and once for its group of the same name,
        // giving "_System._System.Year".
        tag->SetFullName(std::string(DeviceName) + "." + DeviceName + "." + tag->GetName());
    }
    // Runs after the loop, when each tag already has its new full name.
    FSystemTags.UpdateTagsFullNames();
}

}  // namespace orvik
