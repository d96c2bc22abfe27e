/*
 * Describes the Abak+ device form as data and answers the small questions its forms ask, with no
 * widget involved. AbakDeviceFormTable builds the pages and field rows once and hands out that
 * same table to every caller. A row reaches the device either by a setting key or, for the RTU
 * switches, through a getter and setter passed in. The other functions keep no state: each works
 * its answer out afresh from the channel, the list of bases or the subgroup it is given.
 */
#include "ui/forms/flow/AbakFormsTables.h"

#include <algorithm>

#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "ui/forms/common/ChannelSelection.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Upper bound of both register fields. The range messages spell the number 125 out as text, so a
// change here has to be made there too.
constexpr std::int64_t MaxRegs = 125;

// Fills the parts the rows of this form have in common. A null key is allowed: the group box and
// channel rows hold no setting of their own and pass nullptr.
TFieldRow AbakFormsTablesRow(const char* page, const char* name, TFieldKind kind, const char* caption,
                             const char* key, TFieldRule rule = {}, const char* box = nullptr) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    // An accepted edit goes into the form's working copy straight away, not when OK is pressed.
    row.Apply = amImmediate;
    row.Rule = std::move(rule);
    row.Box = box;
    return row;
}
}  // namespace

const TDeviceFormTable& AbakDeviceFormTable() {
    // The lambda runs at the first call only, even if two threads arrive together, and the
    // reference returned stays valid until the program ends.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = AbakFormTexts::DeviceCaption;
        t.Pages = {{DeviceFormNames::DevicePage, DeviceFormTablesTexts::DevicePage},
                   {DeviceFormNames::SecondPage, DeviceFormTablesTexts::LinkPage},
                   {DeviceFormNames::MQTTPage, DeviceFormTablesTexts::MQTTPage, true}};
        // The name, archive and break rows are built ahead of the list because each needs a
        // property the helper does not take; they are moved into place below.
        TFieldRow name = AbakFormsTablesRow(DeviceFormNames::DevicePage, "DeviceNameEdit", fkText,
                                            DeviceFormTablesTexts::DeviceName, "name");
        name.IsName = true;
        TFieldRow archive =
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "ArchiveRecordTimeEdit", fkInteger,
                               AbakFormTexts::ArchiveTime, "archivetime", TFieldRule::NonNegative());
        archive.Hint = AbakFormTexts::ArchiveTimeHint;
        // The break keeps its text colour when refused, unlike the other numbers.
        TFieldRow regsBreak = AbakFormsTablesRow(
            DeviceFormNames::SecondPage, "RegsBreakEdit", fkInteger, AbakFormTexts::RegsBreak, "regsbreak",
            TFieldRule::Range(1, MaxRegs, AbakFormTexts::RegsBreakRange));
        regsBreak.KeepTextColour = true;
        // The RTU switch belongs to a channel slot rather than to a setting key, so its rows go
        // through these accessors. The reference cast throws std::bad_cast for a device that is
        // not a TModbusDevice.
        auto rtuGet = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        auto rtuSet = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        // The two RTU rows at the end share the box of the channels row and differ only by slot: 0
        // is the main channel, the one whose switch also decides about FTP.
        t.Fields = {
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "IDEdit", fkInteger, AbakFormTexts::ModbusID,
                               "id", TFieldRule::NonNegative()),
            std::move(name),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "DescrEdit", fkText,
                               DeviceFormTablesTexts::Description, "description"),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "EnableBlockCheckBox", fkCheck,
                               DeviceFormTablesTexts::EnablePoll, "enable"),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "EnableOPCCheckBox", fkCheck,
                               DeviceFormTablesTexts::EnableOPC, "enableopc"),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "WritePollBox", fkCheck, AbakFormTexts::WritePoll,
                               "writepoll"),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "XParamsGroupBox", fkGroupBox,
                               AbakFormTexts::XParamsBox, nullptr),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "EnablePollWithoutOPCCheckBox", fkCheck,
                               AbakFormTexts::EnablePollWithoutOPC, "enablepollwithoutopc"),
            AbakFormsTablesRow(DeviceFormNames::DevicePage, "ContractHourEdit", fkInteger,
                               AbakFormTexts::ContractHour, "contracthour", TFieldRule::NonNegative()),
            std::move(archive),
            AllTagsBadField(DeviceFormNames::SecondPage, nullptr, amImmediate),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "RegsCountEdit", fkInteger,
                               AbakFormTexts::RegsCount, "maxregs",
                               TFieldRule::Range(1, MaxRegs, AbakFormTexts::RegsCountRange)),
            std::move(regsBreak),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "TryCountEdit", fkInteger,
                               AbakFormTexts::TryCount, "trycount", TFieldRule::NonNegative()),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "TryDelayEdit", fkInteger,
                               AbakFormTexts::TryDelay, "trydelay", TFieldRule::NonNegative()),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "PeriodEdit", fkInteger, AbakFormTexts::Period,
                               "period1", TFieldRule::NonNegative()),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "ResPeriodEdit", fkInteger,
                               AbakFormTexts::ResPeriod, "period2", TFieldRule::NonNegative()),
            AbakFormsTablesRow(DeviceFormNames::SecondPage, "GroupBox1", fkChannels,
                               DeviceFormTablesTexts::Channels, nullptr),
            RTUOverTCPField(DeviceFormNames::SecondPage, "GroupBox1", 0, amImmediate, rtuGet, rtuSet),
            RTUOverTCPField(DeviceFormNames::SecondPage, "GroupBox1", 1, amImmediate, rtuGet, rtuSet),
        };
        return t;
    }();
    return table;
}

// No channel gives neither control, a serial line the read button only. A network line gives both
// with the RTU box clear, and the button only with it checked.
TAbakBaseControls AbakBaseControlsState(const TChannel* mainChannel, bool rtuOverTcp) {
    TAbakBaseControls state;
    if (!mainChannel) return state;
    state.ReadBase = true;
    // Tells whether the user may change the no-FTP box, not whether FTP is off.
    state.NotUseFTP = !IsSerialChannel(mainChannel) && !rtuOverTcp;
    return state;
}

// Keeps the order GetVersions returns and does no sorting. The plain decimal text matters: the
// form finds the device's version by this exact text and writes the chosen text back as the
// "basenum" setting.
std::vector<std::string> AbakBaseVersionItems() {
    std::vector<std::string> items;
    for (std::uint16_t version : XParamsList().GetVersions()) items.push_back(std::to_string(version));
    return items;
}

// Returns the subgroup's own entries as plain pointers, with no ownership passed on. With entries
// A, B, C, chosen {B} and disabled {C}, the result is {A}.
std::vector<TXParam*> AbakPickerRows(const TSubGroup& subgroup, const std::vector<TXParam*>& chosen,
                                     const std::vector<TXParam*>& disabled) {
    // Compares addresses, not tags, so the lists must hold entries of the same loaded base as the
    // subgroup.
    auto in = [](const std::vector<TXParam*>& list, TXParam* p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    std::vector<TXParam*> rows;
    const TParamsList& params = subgroup.GetParams();
    for (std::size_t i = 0; i < params.GetCount(); ++i) {
        TXParam* param = params.GetItem(static_cast<long>(i));
        // A null entry is dropped here, so callers need not test the rows they get.
        if (param && !in(chosen, param) && !in(disabled, param)) rows.push_back(param);
    }
    return rows;
}

}  // namespace orvik
