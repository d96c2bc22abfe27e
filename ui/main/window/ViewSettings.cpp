/*
 * Builds one column list per row of a constant table and carries the user's order, widths and
 * visibility to and from an XML file. The table ties each set of device types to a section name
 * and default columns; TAppViewSettings creates the lists from it and finds the one for a type.
 * Loading moves the columns named in a section to the front in the file's order, and saving writes
 * them in their present order, so element order is display order. Errors in the file end up in the
 * log, and one bad section does not stop the others.
 */
#include "ui/main/window/ViewSettings.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <iterator>
#include <utility>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"

namespace orvik {

namespace {
// These names are the file's format: below the top element comes the columns element, then one
// element per list section, then one per column, named by its property and carrying the two
// attributes. A changed name makes the values already saved unreadable.
constexpr const char* RootElement = "root";
constexpr const char* ColumnsElement = "columns";
constexpr const char* WidthAttribute = "width";
constexpr const char* VisibleAttribute = "visible";

// Short names for the two neighbouring flags of a table row, first ConfigProtected, then Visible.
// "No, Yes" therefore means not protected and shown by default.
constexpr bool Yes = true;
constexpr bool No = false;

// The row order is the default display order. The property name is also the key under which a
// column is saved, so it must be unique within a finished list, and renaming it loses the user's
// width and visibility for that column.
constexpr std::array CommonColumns{
    TColumnDef{"Тег", "Name", dcvmBoth, No, Yes, 200},
    TColumnDef{"Тип", "vTypeString", dcvmBoth, No, Yes, 70},
    TColumnDef{"Значение", "ValueAsString", dcvmRun, No, Yes, 100},
    TColumnDef{"Качество", "QualityAsString", dcvmRun, No, Yes, 100},
    TColumnDef{"Время", "UpdateTimeAsString", dcvmRun, No, Yes, 100},
    TColumnDef{"Доступ", "AccessTypeString", dcvmEdit, No, No, 100},
    TColumnDef{"MQTT брокер", "MQTTBroker", dcvmEdit, Yes, No, 50},
    TColumnDef{"MQTT топик", "MQTTTopic", dcvmEdit, Yes, No, 250},
    TColumnDef{"Однокр-й опрос", "PollOnce", dcvmBoth, No, No, 50},
    TColumnDef{"Описание", "Description", dcvmBoth, No, Yes, 250},
    TColumnDef{"FullName", "FullName", dcvmEdit, No, Yes, 250},
};

// Goes between the common columns and a list's own ones, only for the lists marked WithChannels.
constexpr std::array ChannelColumns{
    TColumnDef{"Период опроса осн., мс", "MainPeriodString", dcvmEdit, Yes, No, 50},
    TColumnDef{"Период опроса рез., мс", "ResPeriodString", dcvmEdit, Yes, No, 50},
};

// Own columns come last by default. They may repeat a property of another list, as AddressString
// does, because each list is saved in a section of its own.
constexpr std::array ModbusColumns{
    TColumnDef{"Адрес", "AddressString", dcvmEdit, Yes, Yes, 50},
    TColumnDef{"Размер в регистрах", "RegsCountString", dcvmEdit, Yes, No, 50},
    TColumnDef{"Команда", "CommandString", dcvmEdit, Yes, No, 100},
    TColumnDef{"Формат", "DataFormatString", dcvmEdit, Yes, No, 70},
    TColumnDef{"Значимые биты", "BitsString", dcvmEdit, Yes, No, 70},
};
constexpr std::array AbakColumns{
    TColumnDef{"Адрес", "AddressString", dcvmEdit, Yes, Yes, 50},
    TColumnDef{"Параметр", "AbakTagname", dcvmEdit, Yes, No, 70},
};
constexpr std::array OmniColumns{
    TColumnDef{"Адрес", "AddressString", dcvmEdit, Yes, Yes, 50},
    TColumnDef{"Размер в регистрах", "RegsCountString", dcvmEdit, Yes, No, 50},
};
constexpr std::array PulsarModbusColumns{
    TColumnDef{"Адрес", "AddressString", dcvmEdit, Yes, No, 50},
};
constexpr std::array SNMPColumns{
    TColumnDef{"OID", "OID", dcvmEdit, Yes, No, 50},
};
constexpr std::array OPCDAColumns{
    TColumnDef{"ItemID", "ItemID", dcvmEdit, No, No, 250},
    TColumnDef{"UpdateRate", "UpdateRate", dcvmEdit, No, No, 250},
    TColumnDef{"DeadBand", "DeadBand", dcvmEdit, No, No, 250},
};
constexpr std::array UpiColumns{
    TColumnDef{"Канал", "ChannelNumber", dcvmEdit, No, No, 50},
    TColumnDef{"Устройство", "DeviceNumber", dcvmEdit, No, No, 50},
};
// The device list of a device group: devices, not tags, are listed.
constexpr std::array NoneColumns{
    TColumnDef{"Устройство", "Name", dcvmBoth, No, Yes, 150},
    TColumnDef{"Тип", "DeviceTypeString", dcvmBoth, No, Yes, 50},
    TColumnDef{"ID", "IDString", dcvmBoth, Yes, Yes, 20},
    TColumnDef{"Основной канал", "Channel1Name", dcvmEdit, Yes, Yes, 100},
    TColumnDef{"Резервный канал", "Channel2Name", dcvmEdit, Yes, Yes, 100},
    TColumnDef{"Активный канал", "ActiveChannelName", dcvmRun, Yes, Yes, 100},
    TColumnDef{"MQTT брокер", "MQTTBroker", dcvmBoth, No, Yes, 100},
    TColumnDef{"Связь", "ConnectionString", dcvmRun, No, Yes, 150},
    TColumnDef{"Описание", "Description", dcvmEdit, No, Yes, 150},
    TColumnDef{"FullName", "FullName", dcvmEdit, No, Yes, 250},
};

// The type arrays and column arrays have static storage, which the table below needs: its rows
// hold only spans over them. A type belongs in one array, since a lookup stops at the first list
// that has it.
constexpr std::array ElCounterTypes{dtMercury230, dtPSCh405,   dtPSCh405M,   dtPSCh405D,   dtPSCh405MD,
                                    dtPSCh405MK,  dtPSCh405MN, dtSet4TM01,   dtSet4TM02,   dtSet4TM03,
                                    dtSet4TM02M,  dtSet4TM03M, dtSeb1TM01,   dtSeb1TM02,   dtSeb1TM02D,
                                    dtSeb1TM02M,  dtSeb1TM03,  dtMercury200, dtMercury203, dtMercury206,
                                    dtCE303,      dtGran101,   dtGran301};
constexpr std::array LogikaTypes{dtSPT961_1, dtSPG761, dtSPG761_1, dtSPG762,    dtSPG762_1, dtSPG763,
                                 dtSPG763_1, dtSPT961, dtSPT961M,  dtSPT961_1M, dtSPT962};
// The second type is served here and not by the Logika list, so it gets the register columns.
constexpr std::array ModbusTypes{dtModbus, dtSPT40Modbus};
constexpr std::array AbakTypes{dtAbak};
constexpr std::array DCONTypes{dtI7017, dtI7041, dtI7043, dtI7050, dtI7012};
constexpr std::array IVTMTypes{dtIVTM7M};
constexpr std::array OmniTypes{dtOmni};
constexpr std::array PR6100Types{dtProstarPR6100};
constexpr std::array VSETypes{dtVSE};
constexpr std::array RT2010Types{dtRT2010};
constexpr std::array SNMPTypes{dtSNMP};
constexpr std::array PulsarModbusTypes{dtPulsarModbusCounter};
constexpr std::array ServicesTypes{dtService, dtSysInfo};
constexpr std::array PulsarTypes{dtPulsarPulseCounter, dtPulsarV4,   dtSANEXT,
                                 dtPulsarWC,           dtBetarWater, dtSuperFlo21B};
// Types in one array share one list, so a width changed for one of them applies to the other as
// well.
constexpr std::array SimulationTypes{dtSimulation, dtMQTT};
constexpr std::array VKT7Types{dtVKT7};
constexpr std::array OwenTypes{dtTRM138, dtCryoPump};
constexpr std::array TelevacTypes{dtCC10, dtMX4A};
constexpr std::array NoneTypes{dtNone};
constexpr std::array OPCDATypes{dtOPCDAServer, dtOPCUAServer};
constexpr std::array UpiTypes{dtSEM3};

using B = TColumnsBase;
// For the rows that add nothing to their base columns.
constexpr std::span<const TColumnDef> NoOwn{};

// The section "сс10" is written with two Cyrillic letters es, as the files already hold it.
constexpr std::array Lists{
    TColumnsListDef{"TElCounterColumnsList", B::WithChannels, "elcounter", ElCounterTypes, NoOwn},
    TColumnsListDef{"TLogikaColumnsList", B::WithChannels, "logica", LogikaTypes, NoOwn},
    TColumnsListDef{"TModbusColumnsList", B::Plain, "modbus", ModbusTypes, ModbusColumns},
    TColumnsListDef{"TAbakColumnsList", B::Plain, "ivkabak", AbakTypes, AbakColumns},
    TColumnsListDef{"TDCONColumnsList", B::Plain, "dcon", DCONTypes, NoOwn},
    TColumnsListDef{"TIVTMColumnsList", B::Plain, "ivtm", IVTMTypes, NoOwn},
    TColumnsListDef{"TOmniColumnsList", B::WithChannels, "omni", OmniTypes, OmniColumns},
    TColumnsListDef{"TPR6100ColumnsList", B::WithChannels, "pr6100", PR6100Types, NoOwn},
    TColumnsListDef{"TVSEColumnsList", B::Plain, "vse", VSETypes, NoOwn},
    TColumnsListDef{"TRT2010ColumnsList", B::WithChannels, "rt2010", RT2010Types, NoOwn},
    TColumnsListDef{"TSNMPColumnsList", B::WithChannels, "snmp", SNMPTypes, SNMPColumns},
    TColumnsListDef{"TPulsarModbusColumnsList", B::WithChannels, "pulsarmodbus", PulsarModbusTypes,
                    PulsarModbusColumns},
    TColumnsListDef{"TServicesColumnsList", B::Plain, "service", ServicesTypes, NoOwn},
    TColumnsListDef{"TPulsarColumnsList", B::WithChannels, "pulsar", PulsarTypes, NoOwn},
    TColumnsListDef{"TSimulationColumnsList", B::Plain, "simulation", SimulationTypes, NoOwn},
    TColumnsListDef{"TVKT7ColumnsList", B::Plain, "vkt7", VKT7Types, NoOwn},
    TColumnsListDef{"TOwenColumnsList", B::WithChannels, "owen", OwenTypes, NoOwn},
    TColumnsListDef{"TTelevacColumnsList", B::WithChannels, "\u0441\u044110", TelevacTypes, NoOwn},
    TColumnsListDef{"TNoneDeviceColumnsList", B::OwnOnly, "none", NoneTypes, NoneColumns},
    TColumnsListDef{"TOPCDAColumnsList", B::Plain, "opcda", OPCDATypes, OPCDAColumns},
    TColumnsListDef{"TUpiColumnsList", B::Plain, "upi", UpiTypes, UpiColumns},
};

// "True"/"False" in any case, or a number (non-zero is true), as the XML helpers read a flag; any
// other text is an error here, where a bad file must be reported.
bool StrToBool(const std::string& text) {
    // The words are tried first, then a number: "TRUE" and "2" give true, "0" gives false, and
    // "yes" throws. The exception ends the reading of the section in LoadSettings, where it is
    // logged.
    const std::string lower = LowerAscii(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
    double value = 0;
    if (!TryStrToFloat(text, value)) throw EConvertError(fmt::sprintf(ViewSettingsTexts::NotBoolean, text));
    return value != 0;
}

// A plain pointer that owns nothing: whoever sets it must set it to null again before the object
// goes away.
TAppViewSettings* GlobalViewSettings = nullptr;
}  // namespace

std::span<const TColumnsListDef> ColumnsListDefs() {
    return Lists;
}
std::span<const TColumnDef> CommonTagColumns() {
    return CommonColumns;
}
std::span<const TColumnDef> ChannelPeriodColumns() {
    return ChannelColumns;
}

std::unique_ptr<TDeviceColumnsList> TDeviceColumnsList::Create(const TColumnsListDef& def) {
    // Written with new because the constructors are not public, so make_unique could not call
    // them. Only WithChannels needs the derived class; the difference between the other two bases
    // is settled in InitializeColumns.
    std::unique_ptr<TDeviceColumnsList> list(def.Base == TColumnsBase::WithChannels
                                                 ? new TDeviceWithChannelsColumnsList(def)
                                                 : new TDeviceColumnsList(def));
    // Called after construction and not from the constructor, where the virtual call would not
    // reach the derived class's version and the channel columns would be missing.
    list->InitializeColumns();
    return list;
}

// The row is kept by reference and must outlive the list, which holds for the rows of the static
// table.
TDeviceColumnsList::TDeviceColumnsList(const TColumnsListDef& def) : FDef(def), FSection(def.Section) {
    for (TDeviceType type : def.Types) FDevicesTypes.set(type);
}

void TDeviceColumnsList::InitializeColumns() {
    // The device list of a group starts empty because its own columns already include Name,
    // Description and others of the common ones, which would otherwise appear twice.
    if (FDef.Base != TColumnsBase::OwnOnly) AddColumns(CommonColumns);
    AddColumns(FDef.OwnColumns);
}

// Replaces the base version completely, so it adds the common columns itself. The channel columns
// must come between them and the list's own.
void TDeviceWithChannelsColumnsList::InitializeColumns() {
    AddColumns(CommonColumns);
    AddColumns(ChannelColumns);
    AddColumns(Def().OwnColumns);
}

void TDeviceColumnsList::AddColumns(std::span<const TColumnDef> columns) {
    // The argument order differs from the field order of the row: width and visibility come before
    // protection and mode. The two flags are both bool, so the compiler would not notice them
    // swapped.
    for (const TColumnDef& c : columns)
        CreateColumn(c.Name, c.PropertyName, c.Width, c.Visible, c.ConfigProtected, c.ViewMode);
}

TDeviceColumn* TDeviceColumnsList::CreateColumn(std::string name, std::string propertyName,
                                                std::uint16_t width, bool visible, bool configProtected,
                                                TDeviceColumnViewMode viewMode) {
    auto column = std::make_unique<TDeviceColumn>(
        TDeviceColumn{std::move(name), std::move(propertyName), width, visible, viewMode, configProtected});
    // The returned pointer stays valid when the vector grows or is reordered, because only the
    // owning pointers move and not the columns.
    return FColumns.emplace_back(std::move(column)).get();
}

TDeviceColumn* TDeviceColumnsList::GetItem(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return FColumns[static_cast<std::size_t>(index)].get();
}

void TDeviceColumnsList::Assign(const TDeviceColumnsList& other) {
    // Whole columns are copied, captions and property names included, so the other list's order
    // comes along. This suits two lists made from the same row; with different lengths, the
    // columns past the shorter one stay as they are.
    const std::size_t count = std::min(FColumns.size(), other.FColumns.size());
    for (std::size_t i = 0; i < count; ++i) *FColumns[i] = *other.FColumns[i];
}

void TDeviceColumnsList::LoadSettings(const TXmlNode& section) {
    // The list is emptied and refilled in the file's order. With the defaults A, B, C and a
    // section naming C and then A, the result is C, A, B: the guard appends what was never named.
    std::vector<std::unique_ptr<TDeviceColumn>> unread = std::exchange(FColumns, {});
    // Also after an error: the columns not read yet keep their order behind the ones read.
    TScopeGuard rest([&] { std::move(unread.begin(), unread.end(), std::back_inserter(FColumns)); });
    try {
        for (const TXmlNode& element : ChildElements(section)) {
            const auto found = std::find_if(unread.begin(), unread.end(), [&](const auto& column) {
                return column->PropertyName == element.name();
            });
            // Passes over an element that names no column of this list, and also a repeated one,
            // since the first occurrence has already left the unread columns.
            if (found == unread.end()) continue;
            TDeviceColumn& column = **found;
            // Both values are read into locals first, so an element with a good width and a bad
            // visibility changes neither. An attribute that is absent keeps the column's present
            // value.
            std::uint16_t width = column.Width;
            bool visible = column.Visible;
            if (const char* text = AttributeText(element, WidthAttribute))
                width = static_cast<std::uint16_t>(StrToInt(text));
            if (const char* text = AttributeText(element, VisibleAttribute)) visible = StrToBool(text);
            column.Width = width;
            column.Visible = visible;
            // The move leaves a null pointer in the unread columns, so the erase has to follow at
            // once: the next search reads every entry through its pointer.
            FColumns.push_back(std::move(*found));
            unread.erase(found);
        }
    } catch (const std::exception& e) {
        // Caught here and not by the caller, so that the sections of the other lists are still
        // read. The guard runs after this, when the function returns.
        SaveAppLog(fmt::sprintf(ViewSettingsTexts::SectionError, FSection, e.what()));
    }
}

void TDeviceColumnsList::SaveSettings(TXmlNode section) const {
    // The columns are written in their present order, hidden ones too, because the place of an
    // element is all that records the order.
    for (const auto& column : FColumns) {
        TXmlNode element = GetChildNode(section, column->PropertyName);
        SetAttributeValue(element, WidthAttribute, static_cast<unsigned>(column->Width));
        SetAttributeValue(element, VisibleAttribute, column->Visible);
    }
}

TAppViewSettings::TAppViewSettings() {
    FillList();
}

void TAppViewSettings::FillList() {
    // The lists are appended, so this is meant to run once, from the constructor. A second call
    // would double the lists, and each section would be saved twice.
    for (const TColumnsListDef& def : Lists) FList.push_back(TDeviceColumnsList::Create(def));
}

TDeviceColumnsList* TAppViewSettings::GetItem(TDeviceType type) const {
    // The table order decides when two lists hold the same type. The caller must be ready for
    // null, as a type that is in no list has no columns.
    for (const auto& list : FList)
        if (list->GetDevicesTypes().test(type)) return list.get();
    return nullptr;
}

void TAppViewSettings::Assign(const TAppViewSettings& other) {
    // Lists are paired by position, which is right because every object fills itself from the same
    // table.
    const std::size_t count = std::min(FList.size(), other.FList.size());
    for (std::size_t i = 0; i < count; ++i) FList[i]->Assign(*other.FList[i]);
}

void TAppViewSettings::LoadSettings() {
    const std::string path = GetViewSettingsFilePath();
    // With the error code the test does not throw, which matters outside the try block. A path
    // that cannot be examined counts as no file, and the defaults stay.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    try {
        TXmlDocument document;
        LoadXmlDocument(document, path);
        const TXmlNode root = document.child(RootElement);
        // A missing top element is thrown just to reach the log below. A missing columns element
        // returns quietly, because the file may hold only other settings.
        if (!root) throw Exception(ViewSettingsTexts::NoRoot);
        const TXmlNode columns = root.child(ColumnsElement);
        if (!columns) return;
        // The loop goes over the lists and not over the file, so a section that no list knows is
        // ignored and a list without a section keeps its columns.
        for (const auto& list : FList)
            if (const TXmlNode section = columns.child(list->GetSection().c_str()))
                list->LoadSettings(section);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ViewSettingsTexts::LoadError, e.what()));
    }
}

void TAppViewSettings::SaveSettings() const {
    const std::string path = GetViewSettingsFilePath();
    TXmlDocument document;
    try {
        // The present file is read first, so that other children of the top element survive the
        // save. If that fails, the document is emptied of whatever was read and the save goes on
        // with a new one.
        LoadXmlDocument(document, path);
    } catch (const std::exception&) {
        document.reset();
    }
    // A file whose top element is not "root" cannot take a second one: it is written anew.
    if (!document.child(RootElement)) {
        document.reset();
        document.append_child(RootElement);
    }
    try {
        TXmlNode columns = GetChildNode(document.child(RootElement), ColumnsElement);
        // The old sections are removed before new ones are appended. Otherwise each section would
        // be there twice, and a load, which takes the first of a name, would keep finding the old
        // values. Sections that no list knows disappear here too.
        columns.remove_children();
        for (const auto& list : FList) list->SaveSettings(columns.append_child(list->GetSection().c_str()));
        // The file is written only after all sections are in the document, so an error while
        // building them leaves the file on disk untouched.
        SaveXMlDocumnet(document, path);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ViewSettingsTexts::SaveError, e.what()));
    }
}

TAppViewSettings* AppViewSettings() {
    return GlobalViewSettings;
}
void SetAppViewSettings(TAppViewSettings* settings) {
    // Only the pointer is stored, so the object must live for as long as it is set here.
    GlobalViewSettings = settings;
}

}  // namespace orvik
