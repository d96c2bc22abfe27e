/*
 * Describes the Abak device form as data and supplies the lists and control states that go with
 * it. The form table is built once, on the first call, from rows that tie a widget name to a
 * caption, a device key and a rule for the typed value. The remaining functions keep no state:
 * they work out the base controls from the main channel, turn the known base versions into text,
 * and filter a subgroup down to the parameters still open to choice.
 */
#include "ui/forms/AbakFormsTables.h"

#include <algorithm>

#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "ui/forms/ChannelSelection.h"
#include "ui/forms/DeviceFormTables.h"

namespace orvik {

namespace A = AbakFormTexts;
namespace D = DeviceFormTablesTexts;
namespace N = DeviceFormNames;

namespace {
using enum TFieldKind;
using enum TApplyMode;

// The upper limit handed to the range rules of both RegsCountEdit and RegsBreakEdit, so the two
// boxes cannot drift apart.
constexpr std::int64_t MaxRegs = 125;

// Fills the parts most rows share and fixes the apply mode to amImmediate. A null key is passed
// for rows that stand for no single device value, such as the group box and the channels; anything
// rarer, such as a hint, is set on the returned row by the caller.
TFieldRow Row(const char* page, const char* name, TFieldKind kind, const char* caption, const char* key,
              TFieldRule rule = {}, const char* box = nullptr) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = amImmediate;
    row.Rule = std::move(rule);
    row.Box = box;
    return row;
}
}  // namespace

const TDeviceFormTable& AbakDeviceFormTable() {
    // A function-local static is initialised once, even with concurrent first calls, and the
    // callers all share a reference to the same constant table.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = A::DeviceCaption;
        t.Pages = {
            {N::DevicePage, D::DevicePage}, {N::SecondPage, D::LinkPage}, {N::MQTTPage, D::MQTTPage, true}};
        // This row and the next two are made ahead of the list because each needs a member that
        // Row does not set.
        TFieldRow name = Row(N::DevicePage, "DeviceNameEdit", fkText, D::DeviceName, "name");
        name.IsDeviceName = true;
        TFieldRow archive = Row(N::DevicePage, "ArchiveRecordTimeEdit", fkInteger, A::ArchiveTime,
                                "archivetime", TFieldRule::NonNegative());
        archive.Hint = A::ArchiveTimeHint;
        // The break keeps its text colour when refused, unlike the other numbers.
        TFieldRow regsBreak = Row(N::SecondPage, "RegsBreakEdit", fkInteger, A::RegsBreak, "regsbreak",
                                  TFieldRule::Range(1, MaxRegs, A::RegsBreakRange));
        regsBreak.KeepTextColour = true;
        // The cast to a reference throws std::bad_cast for a device that is not a TModbusDevice,
        // so this table must only be used with Modbus-based devices. The setter below has the same
        // precondition.
        auto rtuGet = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        auto rtuSet = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        t.Fields = {
            Row(N::DevicePage, "IDEdit", fkInteger, A::ModbusID, "id", TFieldRule::NonNegative()),
            std::move(name),
            Row(N::DevicePage, "DescrEdit", fkText, D::Description, "description"),
            Row(N::DevicePage, "EnableBlockCheckBox", fkCheck, D::EnablePoll, "enable"),
            Row(N::DevicePage, "EnableOPCCheckBox", fkCheck, D::EnableOPC, "enableopc"),
            Row(N::DevicePage, "WritePollBox", fkCheck, A::WritePoll, "writepoll"),
            Row(N::DevicePage, "XParamsGroupBox", fkGroupBox, A::XParamsBox, nullptr),
            Row(N::DevicePage, "EnablePollWithoutOPCCheckBox", fkCheck, A::EnablePollWithoutOPC,
                "enablepollwithoutopc"),
            Row(N::DevicePage, "ContractHourEdit", fkInteger, A::ContractHour, "contracthour",
                TFieldRule::NonNegative()),
            std::move(archive),
            AllTagsBadField(N::SecondPage, nullptr, amImmediate),
            Row(N::SecondPage, "RegsCountEdit", fkInteger, A::RegsCount, "maxregs",
                TFieldRule::Range(1, MaxRegs, A::RegsCountRange)),
            std::move(regsBreak),
            Row(N::SecondPage, "TryCountEdit", fkInteger, A::TryCount, "trycount", TFieldRule::NonNegative()),
            Row(N::SecondPage, "TryDelayEdit", fkInteger, A::TryDelay, "trydelay", TFieldRule::NonNegative()),
            Row(N::SecondPage, "PeriodEdit", fkInteger, A::Period, "period1", TFieldRule::NonNegative()),
            Row(N::SecondPage, "ResPeriodEdit", fkInteger, A::ResPeriod, "period2",
                TFieldRule::NonNegative()),
            Row(N::SecondPage, "GroupBox1", fkChannels, D::Channels, nullptr),
            RTUOverTCPField(N::SecondPage, "GroupBox1", 0, amImmediate, rtuGet, rtuSet),
            RTUOverTCPField(N::SecondPage, "GroupBox1", 1, amImmediate, rtuGet, rtuSet),
        };
        return t;
    }();
    return table;
}

// Without a main channel the default state is returned as it is. With one, NotUseFTP is set only
// if the channel is not serial and RTU over TCP is off: a serial channel gives false, a non-serial
// one gives true, and the same one with rtuOverTcp on gives false again.
TAbakBaseControls AbakBaseControlsState(const TChannel* mainChannel, bool rtuOverTcp) {
    TAbakBaseControls state;
    if (!mainChannel) return state;
    state.ReadBase = true;
    state.NotUseFTP = !IsSerialChannel(mainChannel) && !rtuOverTcp;
    return state;
}

std::vector<std::string> AbakBaseVersionItems() {
    std::vector<std::string> items;
    for (std::uint16_t version : XParamsList().GetVersions()) items.push_back(std::to_string(version));
    return items;
}

// Keeps the subgroup's own order and compares by pointer, not by content. With parameters a, b and
// c, b chosen and c disabled, the result is just a. Both lists are searched from the start for
// each parameter, which suits short lists.
std::vector<TXParam*> AbakPickerRows(const TSubGroup& subgroup, const std::vector<TXParam*>& chosen,
                                     const std::vector<TXParam*>& disabled) {
    auto in = [](const std::vector<TXParam*>& list, TXParam* p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    std::vector<TXParam*> rows;
    const TParamsList& params = subgroup.GetParams();
    for (std::size_t i = 0; i < params.GetCount(); ++i) {
        TXParam* param = params.GetItem(static_cast<long>(i));
        if (param && !in(chosen, param) && !in(disabled, param)) rows.push_back(param);
    }
    return rows;
}

}  // namespace orvik
