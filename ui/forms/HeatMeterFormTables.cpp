/*
 * Builds the settings forms of several heat meters and pulse counters as data: lists of pages and
 * rows, each row carrying its caption, setting key and input rule. Row makers in the unnamed
 * namespace put together a common skeleton of device rows followed by link rows, and the public
 * functions add what their own kind needs. Each table is a function-local static, built at the
 * first call and shared by reference from then on, so its callbacks take the device as an argument
 * and capture none. A rule turns typed text into a TRuleResult that holds either a value or a
 * refusal message.
 */
#include "ui/forms/HeatMeterFormTables.h"

#include <exception>

#include <fmt/printf.h>

#include "drivers/heat/SuperFloDevice.h"
#include "drivers/heat/Vkt7Device.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "ui/forms/CorrectionPanels.h"
#include "ui/forms/DeviceFormTables.h"

namespace orvik {

namespace T = HeatMeterFormTexts;
namespace N = HeatMeterFormNames;
namespace D = DeviceFormTablesTexts;

namespace {
using enum TFieldKind;
using enum TApplyMode;

constexpr const char* DevicePage = "TabSheet1";
constexpr const char* LinkPage = "TabSheet2";
constexpr const char* MQTTPage = "MQTT";
// The most registers one Modbus read may ask for.
constexpr std::int64_t MaxRegsCount = 125;

// The unparsed flag tells text that could not be read as a number from a number that was read but
// is out of range; the rules below set it just in their catch blocks.
TRuleResult Refused(std::string message, bool unparsed = false) {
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
        value = StrToInt64(text);
    } catch (...) {
        return Refused(ExceptionMessage(std::current_exception()), true);
    }
    // Zero passes. "-5" parses well and is refused here, so its result is not flagged as unparsed.
    if (value < 0) return Refused(SOnlyPositiveNumber);
    return Accepted(value);
}

// A number of zero or more, refused with the message above the limit.
TFieldRule AtMost(std::int64_t limit, std::string message) {
    // The limit and the message are captured by copy because the rule lives on in a static table
    // long after this call has returned.
    return TFieldRule::Checked([limit, message](std::string_view text) {
        std::int64_t value = 0;
        try {
            value = StringToIntExt(text, false);
        } catch (...) {
            return Refused(ExceptionMessage(std::current_exception()), true);
        }
        if (value < 0) return Refused(SOnlyPositiveNumber);
        // The limit itself is accepted: with a limit of 100, "100" passes and "101" gets the
        // caller's message.
        if (value > limit) return Refused(message);
        return Accepted(value);
    });
}

// The Modbus counter's block size: 1 to 125, each end with its own message.
TRuleResult RegsCount(std::string_view text) {
    std::int64_t value = 0;
    try {
        value = StringToIntExt(text, false);
    } catch (...) {
        return Refused(ExceptionMessage(std::current_exception()), true);
    }
    // Zero and negative numbers share this message, so "0" and "-3" are both too small; "1" and
    // "125" pass and "126" is too large.
    if (value < 1) return Refused(T::RegsCountTooSmall);
    if (value > MaxRegsCount) return Refused(T::RegsCountTooLarge);
    return Accepted(value);
}

// Rows made here write to the device at each change. A null key is passed for the channels box,
// which stands for no single keyed setting, and a null caption for the counter type panel.
TFieldRow Field(const char* page, const char* name, TFieldKind kind, const char* caption, const char* key) {
    TFieldRow row;
    row.Page = page;
    row.Name = name;
    row.Kind = kind;
    row.Caption = caption;
    row.Binding.Key = key;
    row.Apply = amImmediate;
    return row;
}

// Without a rule of its own a number row takes zero or more; the defaulted argument is moved into
// the row.
TFieldRow Number(const char* page, const char* name, const char* caption, const char* key,
                 TFieldRule rule = TFieldRule::NonNegative()) {
    TFieldRow row = Field(page, name, fkInteger, caption, key);
    row.Rule = std::move(rule);
    return row;
}

// The device page: name, address, description and the poll switch, then the kind's own rows.
std::vector<TFieldRow> DeviceRows(const char* idCaption, TFieldRule idRule, std::vector<TFieldRow> own = {}) {
    TFieldRow name = Field(DevicePage, "DeviceNameEdit", fkText, D::DeviceName, "name");
    name.IsDeviceName = true;
    // These four rows open each table of this file. VKT7FormTable inserts its own rows at index 4,
    // so adding or removing a row here means changing that index too.
    std::vector<TFieldRow> rows = {name, Number(DevicePage, "IDEdit", idCaption, "id", std::move(idRule)),
                                   Field(DevicePage, "DescrEdit", fkText, D::Description, "description"),
                                   Field(DevicePage, "EnablePollCheckBox", fkCheck, D::EnablePoll, "enable")};
    for (TFieldRow& row : own) rows.push_back(std::move(row));
    return rows;
}

// The link page: the channel box (with what the kind puts in it), the tries, then the kind's rows.
void AddLinkRows(std::vector<TFieldRow>& rows, std::vector<TFieldRow> inChannels = {},
                 std::vector<TFieldRow> below = {}) {
    rows.push_back(Field(LinkPage, N::Channels, fkChannels, D::Channels, nullptr));
    for (TFieldRow& row : inChannels) {
        // The box is given by name, the same name the channels row above carries, so whatever a
        // caller passes in inChannels ends up inside that box.
        row.Box = N::Channels;
        rows.push_back(std::move(row));
    }
    rows.push_back(Number(LinkPage, "TryCountEdit", D::TryCount, "trycount"));
    rows.push_back(Number(LinkPage, "TryDelayEdit", D::TryDelay, "trydelay"));
    for (TFieldRow& row : below) rows.push_back(std::move(row));
}

// The tables here add no rows to the MQTT page; they just declare it with its third field set.
std::vector<TFormPage> Pages() {
    return {{DevicePage, D::DevicePage}, {LinkPage, D::LinkPage}, {MQTTPage, D::MQTTPage, true}};
}

// The plain form, with no rows besides the common ones. Kinds that need rows inside the channels
// box or below the tries call AddLinkRows themselves, as PulsarModbusFormTable does.
TDeviceFormTable Table(const char* caption, const char* idCaption, TFieldRule idRule) {
    TDeviceFormTable table;
    table.Caption = caption;
    table.Pages = Pages();
    table.Fields = DeviceRows(idCaption, std::move(idRule));
    AddLinkRows(table.Fields);
    return table;
}
}  // namespace

const TDeviceFormTable& PulsarFormTable() {
    static const TDeviceFormTable table =
        Table(T::PulsarV4Caption, D::SerialNumber, TFieldRule::Checked(Unsigned32));
    return table;
}

const TDeviceFormTable& BetarFormTable() {
    static const TDeviceFormTable table =
        Table(T::BetarCaption, T::NetAddress, TFieldRule::Checked(Unsigned32));
    return table;
}

const TDeviceFormTable& PulsarModbusFormTable() {
    static const TDeviceFormTable table = [] {
        // The casts are to references, so a device that is not a TModbusDevice ends in
        // std::bad_cast; this table belongs with Modbus devices alone. The slot is 0 or 1, one
        // switch for each of the two RTUOverTCPField rows below.
        const auto get = [](const TDevice& d, int slot) {
            return dynamic_cast<const TModbusDevice&>(d).GetRTUOverIP(slot);
        };
        const auto set = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TModbusDevice&>(d).SetRTUOverIP(slot, on);
        };
        TFieldRow counter = Field(DevicePage, "CounterTypePanel", fkRadio, nullptr, "countertype");
        // The stored setting is the number in the middle, 0 for ten channels and 1 for sixteen;
        // the last text names the radio button.
        counter.Choices = {{T::Channels10, std::int64_t{0}, "Channel10RadioButton"},
                           {T::Channels16, std::int64_t{1}, "Channel16RadioButton"}};
        TFieldRow regs =
            Number(LinkPage, "RegsCountEdit", T::RegsCount, "maxregs", TFieldRule::Checked(RegsCount));
        regs.KeepTextColour = true;

        TDeviceFormTable t;
        t.Caption = T::PulsarModbusCaption;
        t.Pages = Pages();
        t.Fields = DeviceRows(T::ModbusID, TFieldRule::NonNegative(), {counter});
        AddLinkRows(t.Fields,
                    {RTUOverTCPField(LinkPage, N::Channels, 0, amImmediate, get, set),
                     RTUOverTCPField(LinkPage, N::Channels, 1, amImmediate, get, set)},
                    {regs});
        // The box stays enabled: its switches are locked one by one and the panel locks its own.
        t.ReadOnlyLocksChannels = false;
        return t;
    }();
    return table;
}

const TDeviceFormTable& VKT7FormTable() {
    static const TDeviceFormTable table = [] {
        TFieldRow mode = Field(DevicePage, "AddrTypeBox", fkCombo, T::AddrType, "addrtype");
        // The setting holds the enumerator's number and not the item's position, so the list can
        // be reordered without changing stored devices.
        mode.Choices = {{T::AddrSimple, std::int64_t{vatSimple}, {}},
                        {T::AddrFFFF, std::int64_t{vatFFFF}, {}},
                        {T::AddrExt, std::int64_t{vatExt}, {}}};
        TFieldRow extID = Number(DevicePage, "ExtIDEdit", T::ExtID, "extid");
        extID.Visible = [](const TDevice& d) {
            // The pointer form of the cast gives null for another kind of device, which hides the
            // row instead of throwing.
            const auto* vkt = dynamic_cast<const TVKT7Device*>(&d);
            return vkt && vkt->FAddrType == vatExt;
        };
        TDeviceFormTable t = Table(T::VKT7Caption, D::ID, TFieldRule::NonNegative());
        // Index 4 is the place right after name, address, description and poll switch. The mode
        // lands at 4 and the extended address at 5, which pushes the channels row from 4 to 6.
        t.Fields.insert(t.Fields.begin() + 4, {mode, extID});
        return t;
    }();
    return table;
}

const TDeviceFormTable& SuperFloFormTable() {
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t = Table(T::SuperFloCaption, T::NetAddress, TFieldRule::NonNegative());
        // Appended after the three common pages, so it is the last tab.
        t.Pages.push_back({N::OtherPage, T::OtherPage});
        // The clock panel takes whole bindings rather than keys, so this wraps a key into a
        // binding with its other fields left at their defaults.
        const auto key = [](const char* name) {
            TFieldBinding binding;
            binding.Key = name;
            return binding;
        };
        TTimeCorrectionPanel clock;
        clock.Page = N::OtherPage;
        clock.AutoCorrect = key("esync");
        // Each part carries its highest value and the message for exceeding it: 23 for hours, 59
        // for minutes and seconds.
        clock.Hour = {key("hsync"), 23, T::HourTooLarge};
        clock.Minute = {key("msync"), 59, T::MinuteTooLarge};
        clock.Second = {key("ssync"), 59, T::SecondTooLarge};
        // The clock's rows go in before the two correction limits, since those limits name
        // CorrectTimeBox as the box they stand in.
        for (TFieldRow& row : TimeCorrectionFields(clock)) t.Fields.push_back(std::move(row));
        TFieldRow minTime = Number(N::OtherPage, N::MinTime, T::MinTime, "mincorr");
        minTime.Hint = T::MinTimeHint;
        minTime.Box = CorrectionPanelNames::CorrectTimeBox;
        TFieldRow maxTime =
            Number(N::OtherPage, "MaxTimeEdit", T::MaxTime, "maxcorr",
                   AtMost(TSuperFloDevice::MaxCorrectionLimit,
                          fmt::sprintf(T::MaxTimeTooLarge, unsigned{TSuperFloDevice::MaxCorrectionLimit})));
        maxTime.Hint = T::MaxTimeHint;
        maxTime.Box = CorrectionPanelNames::CorrectTimeBox;
        t.Fields.push_back(std::move(minTime));
        t.Fields.push_back(std::move(maxTime));
        return t;
    }();
    return table;
}

}  // namespace orvik
