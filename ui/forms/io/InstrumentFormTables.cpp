/*
 * Builds the tables that the instrument device forms are made from: pages, then field rows in one
 * vector, device page rows first and link page rows appended after them. Each public function
 * fills a function-local static on its first call and returns a reference to it, so every later
 * form of that kind shares the same constant table. ImmediateTable serves the kinds whose link
 * page holds only the common rows and that write at once; the PR6100 and RT-2010 tables are put
 * together step by step from the same helpers.
 */
#include "ui/forms/io/InstrumentFormTables.h"

#include "drivers/modbus/ModbusDevice.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// A row names its page by these strings, and InstrumentFormTablesPages gives the same strings to
// the pages, so both sides must change together.
constexpr const char* DevicePage = "TabSheet1";
constexpr const char* LinkPage = "TabSheet2";
constexpr const char* Channels = "ChannelsGroupBox";

// A number of zero or more, in the width of its setting.
TFieldRow Number(const char* page, const char* name, const char* caption, const char* key, TApplyMode apply) {
    TFieldRow row = KeyedRow(page, name, fkInteger, caption, key, apply);
    // The rule only refuses values below zero. The upper limit follows from the bound setting: an
    // id of 256 is refused for a CC-10, while a TRM138 takes up to 65535.
    row.Rule = TFieldRule::NonNegative();
    return row;
}

// The device page: name, address, description and the poll switch, then the kind's own rows.
std::vector<TFieldRow> InstrumentFormTablesDeviceRows(const char* idCaption, const char* pollName,
                                                      TApplyMode apply, std::vector<TFieldRow> own) {
    TFieldRow name =
        KeyedRow(DevicePage, "DeviceNameEdit", fkText, DeviceFormTablesTexts::DeviceName, "name", apply);
    // Set on a separate row because the flag has to be in place before the row is copied into the
    // list below.
    name.IsName = true;
    std::vector<TFieldRow> rows = {
        name, Number(DevicePage, InstrumentFormNames::ID, idCaption, "id", apply),
        KeyedRow(DevicePage, "DescrEdit", fkText, DeviceFormTablesTexts::Description, "description", apply),
        KeyedRow(DevicePage, pollName, fkCheck, DeviceFormTablesTexts::EnablePoll, "enable", apply)};
    // The list is taken by value, so its rows can be moved out; they keep their order and follow
    // the poll switch.
    for (TFieldRow& row : own) rows.push_back(std::move(row));
    return rows;
}

// The link page: the channel box (with whatever the kind puts in it), then the device's tries.
void AddLinkRows(std::vector<TFieldRow>& rows, TApplyMode apply, std::vector<TFieldRow> inChannels = {},
                 std::vector<TFieldRow> below = {}) {
    // The box has no settings key and is immediate whatever the apply argument says, so on the
    // RT-2010 form it differs from the amOnOk rows around it.
    rows.push_back(
        KeyedRow(LinkPage, Channels, fkChannels, DeviceFormTablesTexts::Channels, nullptr, amImmediate));
    for (TFieldRow& row : inChannels) {
        // Overwrites the box name a caller gave, so rows passed in inChannels end up in the
        // channel box. Rows in below keep their own Box.
        row.Box = Channels;
        rows.push_back(std::move(row));
    }
    for (TFieldRow& row : below) rows.push_back(std::move(row));
    rows.push_back(Number(LinkPage, "TryCountEdit", DeviceFormTablesTexts::TryCount, "trycount", apply));
    rows.push_back(Number(LinkPage, "TryDelayEdit", DeviceFormTablesTexts::TryDelay, "trydelay", apply));
}

// Only the object name of the MQTT page differs between kinds; its title and its place as third
// page are the same.
std::vector<TFormPage> InstrumentFormTablesPages(const char* mqttName) {
    return {{DevicePage, DeviceFormTablesTexts::DevicePage},
            {LinkPage, DeviceFormTablesTexts::LinkPage},
            {mqttName, DeviceFormTablesTexts::MQTTPage, true}};
}

// A gauge or pump: written at once, the channel box locked with the rest.
TDeviceFormTable ImmediateTable(const char* caption, const char* idCaption, const char* mqttName,
                                std::vector<TFieldRow> own = {}) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = InstrumentFormTablesPages(mqttName);
    // This assignment replaces the whole vector, so it must come before AddLinkRows, which appends
    // to it.
    table.Fields =
        InstrumentFormTablesDeviceRows(idCaption, "EnablePollCheckBox", amImmediate, std::move(own));
    AddLinkRows(table.Fields, amImmediate);
    return table;
}
}  // namespace

const TDeviceFormTable& PR6100FormTable() {
    static const TDeviceFormTable table = [] {
        // Both accessors cast by reference, so a device that is not a TModbusDevice raises
        // std::bad_cast instead of being read or written wrongly.
        const auto get = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        const auto set = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        TDeviceFormTable t;
        t.Caption = InstrumentFormTexts::PR6100Caption;
        t.Pages = InstrumentFormTablesPages("TabSheet3");
        // The poll switch has another object name here but still writes the "enable" key.
        t.Fields = InstrumentFormTablesDeviceRows(InstrumentFormTexts::ModbusID, "EnableBlockCheckBox",
                                                  amImmediate, {});
        // Slots 0 and 1 each get an RTU switch inside the channel box. The all-tags row goes in as
        // below, so it lands after the box rows and before the tries.
        AddLinkRows(t.Fields, amImmediate,
                    {RTUOverTCPField(LinkPage, Channels, 0, amImmediate, get, set),
                     RTUOverTCPField(LinkPage, Channels, 1, amImmediate, get, set)},
                    {AllTagsBadField(LinkPage, nullptr, amImmediate)});
        // The box stays enabled: its switches are locked one by one and the panel locks its own.
        t.ReadOnlyLocksChannels = false;
        return t;
    }();
    return table;
}

const TDeviceFormTable& OwenFormTable() {
    static const TDeviceFormTable table = [] {
        TFieldRow size = KeyedRow(DevicePage, InstrumentFormNames::AddressSize, fkRadio,
                                  InstrumentFormTexts::AddressSize, "addrsize", amImmediate);
        // Each choice holds its label, the number to store and the object name of its button:
        // picking Adress8BitsButton stores 8 under "addrsize".
        size.Choices = {{InstrumentFormTexts::Address8Bits, std::int64_t{8}, "Adress8BitsButton"},
                        {InstrumentFormTexts::Address11Bits, std::int64_t{11}, "Adress11BitsButton"}};
        return ImmediateTable(InstrumentFormTexts::OwenCaption, InstrumentFormTexts::NetAddress, "MQTT",
                              {size});
    }();
    return table;
}

const TDeviceFormTable& TelevacFormTable() {
    // The CC-10 caption is only the starting title; TTelevacDeviceForm::PrimaryInit sets the final
    // one for either gauge.
    static const TDeviceFormTable table =
        ImmediateTable(InstrumentFormTexts::CC10Caption, InstrumentFormTexts::NetAddress, "MQTT");
    return table;
}

const TDeviceFormTable& CryopumpFormTable() {
    static const TDeviceFormTable table =
        ImmediateTable(InstrumentFormTexts::CryopumpCaption, InstrumentFormTexts::NetNumber, "TabSheet3");
    return table;
}

const TDeviceFormTable& RT2010FormTable() {
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = InstrumentFormTexts::RT2010Caption;
        t.Pages = InstrumentFormTablesPages("MQTT");
        t.Fields = InstrumentFormTablesDeviceRows(
            DeviceFormTablesTexts::ID, "EnablePollCheckBox", amOnOk,
            {KeyedRow(DevicePage, "ReadTagsAfterWriteBox", fkCheck, InstrumentFormTexts::PollAfterWrite,
                      "writepoll", amOnOk)});
        // With amOnOk the tries wait for OK like the device rows.
        AddLinkRows(t.Fields, amOnOk);
        return t;
    }();
    return table;
}

}  // namespace orvik
