/*
 * Supplies the data from which the shared form code builds the simulation, computer information
 * and service control forms, and finds the list position of a stored type or unit. The device
 * tables are put together from small row builders, so the name and description rows are the same
 * in each of them. A table is a local static, built at its first request and then returned by
 * reference. ReadServiceNames works differently: it asks systemd at every call and reports a
 * failure to the log and to its caller.
 */
#include "ui/forms/sources/SystemFormTables.h"

#include <fmt/printf.h>

#include "foundation/Logs.h"
#include "platform/Systemd.h"
#include "sources/AppDevices.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

constexpr const char* SystemFormTablesDeviceSheet = "DeviceSheet";

// Starts a row on the device page that is bound to key and applied at once. Callers then set what
// differs, such as Editable or Rule.
TFieldRow Field(const char* name, TFieldKind kind, const char* caption, const char* key) {
    TFieldRow row;
    row.Page = SystemFormTablesDeviceSheet;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = amImmediate;
    return row;
}

TFieldRow SystemFormTablesNameRow() {
    TFieldRow row = Field("DeviceNameEdit", fkText, SystemFormTexts::DeviceName, "name");
    row.IsName = true;
    return row;
}

TFieldRow DescriptionRow() {
    return Field("DescrEdit", fkText, SystemFormTexts::DeviceDescription, "description");
}

std::vector<TFormPage> SystemFormTablesPages() {
    return {{SystemFormTablesDeviceSheet, SystemFormTexts::DevicePage},
            {"MQTTSheet", SystemFormTexts::MQTTPage, true}};
}

TDeviceFormTable NameAndDescription(const char* caption) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = SystemFormTablesPages();
    table.Fields = {SystemFormTablesNameRow(), DescriptionRow()};
    return table;
}
}  // namespace

const TDeviceFormTable& SimulationDeviceFormTable() {
    static TDeviceFormTable table = NameAndDescription(SystemFormTexts::SimulationCaption);
    return table;
}

const TDeviceFormTable& SysInfoDeviceFormTable() {
    static TDeviceFormTable table = NameAndDescription(SystemFormTexts::SysInfoCaption);
    return table;
}

const TDeviceFormTable& ServiceDeviceFormTable() {
    static TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = SystemFormTexts::ServiceCaption;
        t.Pages = SystemFormTablesPages();
        // The services are offered, any name may be typed; the form fills the items at each showing.
        TFieldRow service =
            Field("ServiceEdit", fkCombo, SystemFormTexts::Service, ServiceDeviceKeys::ServiceName);
        service.Editable = true;
        TFieldRow period = Field("PeriodEdit", fkInteger, SystemFormTexts::Period, ServiceDeviceKeys::Period);
        // With this rule a typed -1 is marked and the device keeps the period it had.
        period.Rule = TFieldRule::NonNegative();
        t.Fields = {SystemFormTablesNameRow(), std::move(service), std::move(period), DescriptionRow()};
        return t;
    }();
    return table;
}

// The position in the array is the item's index in the box: code 4 gives 9, the Float item, and
// 272 gives -1.
int SimulationTypeIndex(TVarType code) {
    for (std::size_t i = 0; i < SimulationTypes.size(); ++i)
        if (SimulationTypes[i].Code == code) return static_cast<int>(i);
    return -1;
}

int SysInfoUnitIndex(TSysInfoValueUnit unit) {
    for (std::size_t i = 0; i < SysInfoUnits.size(); ++i)
        if (SysInfoUnits[i].Unit == unit) return static_cast<int>(i);
    // Item 0 is bytes, so vuNone shows as bytes and not as an empty box.
    return 0;
}

bool ReadServiceNames(std::vector<std::string>& names, std::string* why) {
    // Logged before the attempt, so a failed reading leaves this line too.
    SaveAppLog(SystemFormTexts::ReadingServices);
    platform::TSystemdManager manager;
    std::string error;
    // The bus first: without it the system's text alone ("no such file") would not say what is missing.
    const bool reached = manager.Open(&error);
    // The listing is skipped when Open fails, so error still holds the text of the step that
    // failed.
    if (reached && manager.ListServiceUnits(&names, &error)) return true;
    // Reached but failed means the manager refused; otherwise the bus itself is missing. The error
    // fills the %s of either text.
    const std::string text =
        fmt::sprintf(reached ? SystemFormTexts::ServicesRefused : SystemFormTexts::NoSystemBus, error);
    SaveAppLog(text);
    if (why) *why = text;
    return false;
}

const TTagFormTable& SimulationTagFormTable() {
    namespace T = SystemFormTexts;
    static const TTagFormTable table = [] {
        // The tag form looks this page up by the same name, so the two have to change together.
        constexpr const char* page = "SettingsSheet";
        TTagFormTable t;
        t.Pages = {{page, T::TagPage}, {"MQTTSheet", T::MQTTPage, true}};
        t.Fields = {TagRows::Name(page, T::TagName), TagRows::Description(page, T::TagDescription),
                    TagTypeRow(page, SimulationTypeBoxName, T::VarType,
                               TagTypeChoices(SimulationTypes, &TSimulationTypeItem::Code),
                               TUnknownValue::uvKeepItem),
                    TagRows::OPCUpdate(page, T::OPCUpdate, T::OPCUpdateHint)};
        return t;
    }();
    return table;
}

}  // namespace orvik
