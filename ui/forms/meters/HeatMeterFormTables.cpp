/*
 * Builds the edit-form descriptions for heat meter devices as plain data: pages, field rows, the
 * setting key each row is bound to, and the rule that checks typed text. Small helpers make single
 * rows, then the rows shared by the device page and the link page, and each public function adds
 * what its own meter needs. Row order is the order of pushes, so a later insert by position
 * depends on what the shared helpers put first. Each public function builds its table once, on the
 * first call, and afterwards returns a reference to that same constant object.
 */
#include "ui/forms/meters/HeatMeterFormTables.h"

#include <exception>

#include <fmt/printf.h>

#include "drivers/heat/SuperFloDevice.h"
#include "drivers/heat/Vkt7Device.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "ui/forms/common/CorrectionPanels.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Rows point at their page by name, and the page list is built from the same constants, so a row
// and its page stay matched if a name changes here.
constexpr const char* HeatMeterFormTablesDevicePage = "TabSheet1";
constexpr const char* HeatMeterFormTablesLinkPage = "TabSheet2";
constexpr const char* MQTTPage = "MQTT";
// The most registers one Modbus read may ask for.
constexpr std::int64_t MaxRegsCount = 125;

// Unparsed separates text that could not be read as a number from a number that was read but is
// out of range. The checks below pass true only from their catch blocks; Value keeps its default
// in both cases.
TRuleResult HeatMeterFormTablesRefused(std::string message, bool unparsed = false) {
    TRuleResult r;
    r.Message = std::move(message);
    r.Unparsed = unparsed;
    return r;
}

TRuleResult Accepted(std::int64_t value) {
    TRuleResult r;
    r.Value = value;
    return r;
}

// A serial number or network address uses all 32 bits, past what the 32-bit signed parser reads:
// read as 64 bits here, negatives refused, and the setting's width holds it to 4294967295.
TRuleResult Unsigned32(std::string_view text) {
    long long value = 0;
    try {
        // The parser reports bad text by throwing. The message has to be taken inside the handler,
        // because std::current_exception returns null once the handler has been left.
        value = StrToInt64(text);
    } catch (...) {
        return HeatMeterFormTablesRefused(ExceptionMessage(std::current_exception()), true);
    }
    if (value < 0) return HeatMeterFormTablesRefused(SOnlyPositiveNumber);
    return Accepted(value);
}

// A number of zero or more, refused with the message above the limit.
TFieldRule AtMost(std::int64_t limit, std::string message) {
    // The limit and message are captured by value because the rule outlives this call: it is
    // stored in a row of a static table. The sign is tested before the limit, so a parsed -1 gets
    // the general message, while limit itself passes and limit + 1 gets the caller's message.
    return TFieldRule::Checked([limit, message](std::string_view text) {
        std::int64_t value = 0;
        try {
            value = StringToIntExt(text, false);
        } catch (...) {
            return HeatMeterFormTablesRefused(ExceptionMessage(std::current_exception()), true);
        }
        if (value < 0) return HeatMeterFormTablesRefused(SOnlyPositiveNumber);
        if (value > limit) return HeatMeterFormTablesRefused(message);
        return Accepted(value);
    });
}

// The Modbus counter's block size: 1 to 125, each end with its own message.
TRuleResult RegsCount(std::string_view text) {
    std::int64_t value = 0;
    try {
        value = StringToIntExt(text, false);
    } catch (...) {
        return HeatMeterFormTablesRefused(ExceptionMessage(std::current_exception()), true);
    }
    // Zero and negatives share one message here, unlike the other checks: 0 and -5 are both too
    // small, 1 and 125 pass, and 126 is too large.
    if (value < 1) return HeatMeterFormTablesRefused(HeatMeterFormTexts::RegsCountTooSmall);
    if (value > MaxRegsCount) return HeatMeterFormTablesRefused(HeatMeterFormTexts::RegsCountTooLarge);
    return Accepted(value);
}

TFieldRow HeatMeterFormTablesField(const char* page, const char* name, TFieldKind kind, const char* caption,
                                   const char* key) {
    return KeyedRow(page, name, kind, caption, key, amImmediate);
}

// Integer row that takes NonNegative unless the caller hands in a stricter or wider rule, as the
// serial number, block size and maximum correction rows do.
TFieldRow HeatMeterFormTablesNumber(const char* page, const char* name, const char* caption, const char* key,
                                    TFieldRule rule = TFieldRule::NonNegative()) {
    return KeyedRow(page, name, fkInteger, caption, key, amImmediate, std::move(rule));
}

// The device page: name, address, description and the poll switch, then the kind's own rows.
std::vector<TFieldRow> HeatMeterFormTablesDeviceRows(const char* idCaption, TFieldRule idRule,
                                                     std::vector<TFieldRow> own = {}) {
    // Held in a variable rather than written straight into the list because IsName must be set on
    // it first; it is the only row here marked that way.
    TFieldRow name = HeatMeterFormTablesField(HeatMeterFormTablesDevicePage, "DeviceNameEdit", fkText,
                                              DeviceFormTablesTexts::DeviceName, "name");
    name.IsName = true;
    std::vector<TFieldRow> rows = {
        name,
        HeatMeterFormTablesNumber(HeatMeterFormTablesDevicePage, "IDEdit", idCaption, "id",
                                  std::move(idRule)),
        HeatMeterFormTablesField(HeatMeterFormTablesDevicePage, "DescrEdit", fkText,
                                 DeviceFormTablesTexts::Description, "description"),
        HeatMeterFormTablesField(HeatMeterFormTablesDevicePage, "EnablePollCheckBox", fkCheck,
                                 DeviceFormTablesTexts::EnablePoll, "enable")};
    // The kind's rows follow the four shared ones, so they start at index 4. The parameter is
    // taken by value, which is why its rows can be moved from without touching the caller's.
    for (TFieldRow& row : own) rows.push_back(std::move(row));
    return rows;
}

// The link page: the channel box (with what the kind puts in it), the tries, then the kind's rows.
void HeatMeterFormTablesAddLinkRows(std::vector<TFieldRow>& rows, std::vector<TFieldRow> inChannels = {},
                                    std::vector<TFieldRow> below = {}) {
    // The null key means the box row itself is bound to no setting, unlike the tries rows below
    // it.
    rows.push_back(HeatMeterFormTablesField(HeatMeterFormTablesLinkPage, HeatMeterFormNames::Channels,
                                            fkChannels, DeviceFormTablesTexts::Channels, nullptr));
    for (TFieldRow& row : inChannels) {
        // Sets the box whatever the caller put there, so a row passed in this list cannot end up
        // outside the channel box.
        row.Box = HeatMeterFormNames::Channels;
        rows.push_back(std::move(row));
    }
    rows.push_back(HeatMeterFormTablesNumber(HeatMeterFormTablesLinkPage, "TryCountEdit",
                                             DeviceFormTablesTexts::TryCount, "trycount"));
    rows.push_back(HeatMeterFormTablesNumber(HeatMeterFormTablesLinkPage, "TryDelayEdit",
                                             DeviceFormTablesTexts::TryDelay, "trydelay"));
    for (TFieldRow& row : below) rows.push_back(std::move(row));
}

std::vector<TFormPage> HeatMeterFormTablesPages() {
    // SuperFlo appends its extra page to this list, which puts it after the MQTT page.
    return {{HeatMeterFormTablesDevicePage, DeviceFormTablesTexts::DevicePage},
            {HeatMeterFormTablesLinkPage, DeviceFormTablesTexts::LinkPage},
            {MQTTPage, DeviceFormTablesTexts::MQTTPage, true}};
}

// The plain case, with no rows of the kind's own: four device rows, the channel box, then the two
// tries rows. Pulsar and Betar use it unchanged; VKT7 and SuperFlo start from it and extend the
// result.
TDeviceFormTable Table(const char* caption, const char* idCaption, TFieldRule idRule) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = HeatMeterFormTablesPages();
    table.Fields = HeatMeterFormTablesDeviceRows(idCaption, std::move(idRule));
    HeatMeterFormTablesAddLinkRows(table.Fields);
    return table;
}
}  // namespace

const TDeviceFormTable& PulsarFormTable() {
    // A function-local static is initialised on the first call, once even if threads race for it,
    // and lives until the program ends, so callers may keep the reference.
    static const TDeviceFormTable table =
        Table(HeatMeterFormTexts::PulsarV4Caption, DeviceFormTablesTexts::SerialNumber,
              TFieldRule::Checked(Unsigned32));
    return table;
}

const TDeviceFormTable& BetarFormTable() {
    static const TDeviceFormTable table = Table(
        HeatMeterFormTexts::BetarCaption, HeatMeterFormTexts::NetAddress, TFieldRule::Checked(Unsigned32));
    return table;
}

const TDeviceFormTable& PulsarModbusFormTable() {
    static const TDeviceFormTable table = [] {
        // The slot is supplied on each call, so one getter and one setter serve both channel rows.
        // The cast is to a reference, so a device that is not a TModbusDevice raises std::bad_cast
        // instead of being ignored.
        const auto get = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        const auto set = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        TFieldRow counter =
            HeatMeterFormTablesField(HeatMeterFormTablesDevicePage, "CounterTypePanel", fkRadio,
                                     HeatMeterFormTexts::ChannelCount, "countertype");
        // The choice carries 0 or 1, not the channel count: picking 16 channels gives countertype
        // the value 1.
        counter.Choices = {{HeatMeterFormTexts::Channels10, std::int64_t{0}, "Channel10RadioButton"},
                           {HeatMeterFormTexts::Channels16, std::int64_t{1}, "Channel16RadioButton"}};
        TFieldRow regs = HeatMeterFormTablesNumber(HeatMeterFormTablesLinkPage, "RegsCountEdit",
                                                   HeatMeterFormTexts::RegsCount, "maxregs",
                                                   TFieldRule::Checked(RegsCount));
        regs.KeepTextColour = true;

        TDeviceFormTable t;
        t.Caption = HeatMeterFormTexts::PulsarModbusCaption;
        t.Pages = HeatMeterFormTablesPages();
        // Assembled from the helpers directly because Table has no way to pass rows of the kind's
        // own. The counter choice lands after the poll switch, the two RTU switches go inside the
        // channel box as slots 0 and 1, and the block size comes after the tries.
        t.Fields =
            HeatMeterFormTablesDeviceRows(HeatMeterFormTexts::ModbusID, TFieldRule::NonNegative(), {counter});
        HeatMeterFormTablesAddLinkRows(
            t.Fields,
            {RTUOverTCPField(HeatMeterFormTablesLinkPage, HeatMeterFormNames::Channels, 0, amImmediate, get,
                             set),
             RTUOverTCPField(HeatMeterFormTablesLinkPage, HeatMeterFormNames::Channels, 1, amImmediate, get,
                             set)},
            {regs});
        // The box stays enabled: its switches are locked one by one and the panel locks its own.
        t.ReadOnlyLocksChannels = false;
        return t;
    }();
    return table;
}

const TDeviceFormTable& VKT7FormTable() {
    static const TDeviceFormTable table = [] {
        TFieldRow mode = HeatMeterFormTablesField(HeatMeterFormTablesDevicePage, "AddrTypeBox", fkCombo,
                                                  HeatMeterFormTexts::AddrType, "addrtype");
        // The values are the device's own address type constants, so the Visible test below
        // compares against the same vatExt that the third choice carries. The last member, which
        // names a radio button in the Modbus table, is left empty for this combo.
        mode.Choices = {{HeatMeterFormTexts::AddrSimple, std::int64_t{vatSimple}, {}},
                        {HeatMeterFormTexts::AddrFFFF, std::int64_t{vatFFFF}, {}},
                        {HeatMeterFormTexts::AddrExt, std::int64_t{vatExt}, {}}};
        TFieldRow extID = HeatMeterFormTablesNumber(HeatMeterFormTablesDevicePage, "ExtIDEdit",
                                                    HeatMeterFormTexts::ExtID, "extid");
        // The extended ID is shown only while the device's address type is vatExt. The pointer
        // form of the cast gives null for another device type, so the row is then hidden rather
        // than an exception thrown.
        extID.Visible = [](const TDevice& d) {
            const auto* vkt = dynamic_cast<const TVKT7Device*>(&d);
            return vkt && vkt->FAddrType == vatExt;
        };
        TDeviceFormTable t =
            Table(HeatMeterFormTexts::VKT7Caption, DeviceFormTablesTexts::ID, TFieldRule::NonNegative());
        // Position 4 is just past name, address, description and poll switch, so both rows land at
        // the end of the device page group and before the channel box. If the shared device rows
        // change in number, this offset must change with them.
        t.Fields.insert(t.Fields.begin() + 4, {mode, extID});
        return t;
    }();
    return table;
}

const TDeviceFormTable& SuperFloFormTable() {
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t = Table(HeatMeterFormTexts::SuperFloCaption, HeatMeterFormTexts::NetAddress,
                                   TFieldRule::NonNegative());
        t.Pages.push_back({HeatMeterFormNames::OtherPage, HeatMeterFormTexts::OtherPage});
        // Makes a binding with only the key filled in, the form the clock panel takes for its
        // switch and its three time parts.
        const auto key = [](const char* name) {
            TFieldBinding binding;
            binding.Key = name;
            return binding;
        };
        TTimeCorrectionPanel clock;
        clock.Page = HeatMeterFormNames::OtherPage;
        clock.AutoCorrect = key("esync");
        // Each time part is a key, its highest value and the message for going over it: 23 for
        // hours, 59 for minutes and seconds.
        clock.Hour = {key("hsync"), 23, HeatMeterFormTexts::HourTooLarge};
        clock.Minute = {key("msync"), 59, HeatMeterFormTexts::MinuteTooLarge};
        clock.Second = {key("ssync"), 59, HeatMeterFormTexts::SecondTooLarge};
        for (TFieldRow& row : TimeCorrectionFields(clock)) t.Fields.push_back(std::move(row));
        // Created here but pushed after the clock rows, so the minimum and maximum follow them,
        // and Box places both in the correction panel's own box.
        TFieldRow minTime =
            HeatMeterFormTablesNumber(HeatMeterFormNames::OtherPage, HeatMeterFormNames::MinTime,
                                      HeatMeterFormTexts::MinTime, "mincorr");
        minTime.Hint = HeatMeterFormTexts::MinTimeHint;
        minTime.Box = CorrectionPanelNames::CorrectTimeBox;
        // The limit is formatted into the message from the same constant the rule checks, so the
        // number the user reads cannot drift from the one enforced. The text is made once, when
        // the table is built.
        TFieldRow maxTime = HeatMeterFormTablesNumber(
            HeatMeterFormNames::OtherPage, "MaxTimeEdit", HeatMeterFormTexts::MaxTime, "maxcorr",
            AtMost(TSuperFloDevice::MaxCorrectionLimit,
                   fmt::sprintf(HeatMeterFormTexts::MaxTimeTooLarge,
                                unsigned{TSuperFloDevice::MaxCorrectionLimit})));
        maxTime.Hint = HeatMeterFormTexts::MaxTimeHint;
        maxTime.Box = CorrectionPanelNames::CorrectTimeBox;
        t.Fields.push_back(std::move(minTime));
        t.Fields.push_back(std::move(maxTime));
        return t;
    }();
    return table;
}

}  // namespace orvik
