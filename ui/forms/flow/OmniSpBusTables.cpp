/*
 * Describes the device dialogs of the Omni and SPbus computers as field tables, and holds the
 * decisions behind their address and type inputs without touching a widget. Each table is built on
 * the first call and shared by reference afterwards. A typed Omni address has its register number
 * sorted into a range by OmniAddressRule, and SetOmniAddress then writes what that range dictates
 * to the tag. On the SPbus side, SelfAddressChoices, SelfAddressItem and SelfIDOfItem depend on
 * one common item order, so a change to the list has to be made in all three.
 */
#include "ui/forms/flow/OmniSpBusTables.h"

#include <exception>
#include <initializer_list>

#include <fmt/printf.h>

#include "drivers/enron/OmniDevice.h"
#include "drivers/heat/SPbusDevice.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "ui/forms/common/DeviceFormTables.h"

namespace orvik {

namespace {
using enum TFieldKind;
using enum TApplyMode;

// Highest ID taken: CheckOmniID accepts 254 and refuses 255, and the same constant supplies the
// upper bound printed in the refusal.
constexpr std::int64_t MaxOmniID = 254;

TFieldRow NameRow(TApplyMode apply) {
    TFieldRow row = KeyedRow(DeviceFormNames::DevicePage, "DeviceNameEdit", fkText,
                             DeviceFormTablesTexts::DeviceName, "name", apply);
    row.IsName = true;
    return row;
}

std::vector<TFormPage> OmniSpBusTablesPages() {
    return {{DeviceFormNames::DevicePage, DeviceFormTablesTexts::DevicePage},
            {DeviceFormNames::SecondPage, DeviceFormTablesTexts::LinkPage},
            {DeviceFormNames::MQTTPage, DeviceFormTablesTexts::MQTTPage, true}};
}

TRuleResult OmniSpBusTablesRefused(std::string message, bool unparsed = false) {
    TRuleResult r;
    r.Message = std::move(message);
    r.Unparsed = unparsed;
    return r;
}

// A number of zero or more with the forms' parser; none and the reason (unparsed: no number at all).
std::optional<std::int64_t> NonNegative(std::string_view text, TRuleResult& refusal) {
    // The text is parsed twice to tell two refusals apart. The first pass lets a minus sign
    // through, so a failure there means no number and sets Unparsed; the second refuses negatives.
    // "abc" fails the first pass, "-5" only the second, and "12" passes both.
    std::int64_t value = 0;
    try {
        value = StringToIntExt(text, false);
    } catch (...) {
        refusal = OmniSpBusTablesRefused(ExceptionMessage(std::current_exception()), true);
        return std::nullopt;
    }
    try {
        StringToIntExt(text, true);
    } catch (...) {
        refusal = OmniSpBusTablesRefused(ExceptionMessage(std::current_exception()));
        return std::nullopt;
    }
    return value;
}

// ---- the Omni database ----

struct TRange {
    // Both ends belong to the range, as In compares with >= and <=.
    std::int64_t First, Last;
};

bool In(std::int64_t value, std::initializer_list<TRange> ranges) {
    for (const TRange& r : ranges)
        if (value >= r.First && value <= r.Last) return true;
    return false;
}

// Of the first 600 registers, those a device that is not Modicon-compatible serves.
bool FirstRegisterInUse(std::int64_t number, bool modicon) {
    // Without Modicon compatibility the block splits into three runs of 126 registers with gaps
    // between them: 126 and 201 are served, 127 and 200 are not. With it, 127 is served too.
    return modicon ? In(number, {{1, 600}}) : In(number, {{1, 126}, {201, 326}, {401, 526}});
}

// Position of a type in DataTypes, which doubles as the item index of the type list: varBoolean
// gives 0, varLongWord 3, varOleStr 10. A type missing from the array gives -1, so reordering the
// array moves the items as well.
int ItemOf(TVarType type) {
    for (std::size_t i = 0; i < OmniFormTexts::DataTypes.size(); ++i)
        if (OmniFormTexts::DataTypes[i].Type == type) return static_cast<int>(i);
    return -1;
}
}  // namespace

// ---- Omni ----

const TDeviceFormTable& OmniDeviceFormTable() {
    // The lambda runs once, when the function is first called; later calls return the same object,
    // so callers may keep the reference.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = OmniFormTexts::DeviceCaption;
        t.Pages = OmniSpBusTablesPages();
        // The three number rows that carry a rule (ID, try count, try delay) use amImmediate,
        // while the plain rows wait for amOnOk.
        TFieldRow id = KeyedRow(DeviceFormNames::DevicePage, "IDEdit", fkInteger, OmniFormTexts::ModbusID,
                                "id", amImmediate, TFieldRule::Checked(CheckOmniID));
        // One getter and one setter serve both RTU rows below; the slot, 0 or 1, picks the
        // channel. The reference cast throws std::bad_cast for a device of another class, so this
        // table fits Omni devices only.
        auto rtuGet = [](const TDevice& d, int slot) {
            return dynamic_cast<const TOmniDevice&>(d).GetRTUOverIP(slot);
        };
        auto rtuSet = [](TDevice& d, int slot, bool on) {
            dynamic_cast<TOmniDevice&>(d).SetRTUOverIP(slot, on);
        };
        t.Fields = {
            NameRow(amOnOk),
            std::move(id),
            KeyedRow(DeviceFormNames::DevicePage, "DescrEdit", fkText, DeviceFormTablesTexts::Description,
                     "description", amOnOk),
            KeyedRow(DeviceFormNames::DevicePage, "EnableBlockCheckBox", fkCheck,
                     DeviceFormTablesTexts::EnablePoll, "enable", amOnOk),
            KeyedRow(DeviceFormNames::DevicePage, "ModiconCheckBox", fkCheck, OmniFormTexts::Modicon,
                     "modicon", amOnOk),
            KeyedRow(DeviceFormNames::DevicePage, "WritePollBox", fkCheck, OmniFormTexts::WritePoll,
                     "writepoll", amOnOk),
            KeyedRow(DeviceFormNames::SecondPage, DeviceFormNames::Channels, fkChannels,
                     DeviceFormTablesTexts::Channels, nullptr, amImmediate),
            RTUOverTCPField(DeviceFormNames::SecondPage, DeviceFormNames::Channels, 0, amOnOk, rtuGet,
                            rtuSet),
            RTUOverTCPField(DeviceFormNames::SecondPage, DeviceFormNames::Channels, 1, amOnOk, rtuGet,
                            rtuSet),
            AllTagsBadField(DeviceFormNames::SecondPage, nullptr, amOnOk),
            KeyedRow(DeviceFormNames::SecondPage, "TryCountEdit", fkInteger, OmniFormTexts::TryCount,
                     "trycount", amImmediate, TFieldRule::NonNegative()),
            KeyedRow(DeviceFormNames::SecondPage, "TryDelayEdit", fkInteger, DeviceFormTablesTexts::TryDelay,
                     "trydelay", amImmediate, TFieldRule::NonNegative()),
        };
        return t;
    }();
    return table;
}

// Passes on NonNegative's refusal unchanged, Unparsed flag included, and adds the upper bound. For
// "300" the refusal names the limits 0 and 254 and Unparsed stays false, since the text was a
// number.
TRuleResult CheckOmniID(std::string_view text) {
    TRuleResult result;
    const std::optional<std::int64_t> id = NonNegative(text, result);
    if (!id) return result;
    if (*id > MaxOmniID)
        return OmniSpBusTablesRefused(fmt::sprintf(FieldTableTexts::OutOfWidth, 0, MaxOmniID));
    result.Value = *id;
    return result;
}

// Maps a register number to what it dictates. Fields left empty mean the tag keeps its own value,
// and Space stays msRHR except for the booleans in 1001 to 3000. Number 4500 gives varOleStr,
// mf_01 and 4 registers; 14100 gives the same type and format with 8. Numbers between the ranges,
// such as 700, 4993 or 6000, end in the last branch and are refused.
TOmniAddressRule OmniAddressRule(std::int64_t number, bool modicon) {
    TOmniAddressRule rule;
    rule.Accepted = true;
    if (In(number, {{1, 600}})) {
        // An unused number in this block is refused here and does not reach the later branches. An
        // accepted one sets neither type, format nor size, so those remain the user's choice.
        rule.Accepted = FirstRegisterInUse(number, modicon);
    } else if (In(number, {{1001, 3000}})) {
        rule.Type = varBoolean;
        rule.Space = msRC;
    } else if (In(number, {{3001, 4000}, {13001, 14000}})) {
        rule.Type = varWord;
        rule.Format = mf_10;
    } else if (In(number, {{4001, 4992}})) {
        rule.Type = varOleStr;
        rule.Format = mf_01;
        rule.Registers = 4;
    } else if (In(number, {{14001, 14499}})) {
        rule.Type = varOleStr;
        rule.Format = mf_01;
        rule.Registers = 8;
    } else if (In(number, {{5001, 5999}, {15001, 16999}})) {
        rule.Type = varLongWord;
        rule.Format = mf_3210;
    } else if (In(number, {{6001, 8999}, {17001, 18999}})) {
        rule.Type = varSingle;
        rule.Format = mf_1032;
    } else {
        rule.Accepted = false;
    }
    return rule;
}

// Works in three stages: read the register number, look up its rule, then let a scratch register
// parse the full text. The tag is written only after all three succeed. For "3005" the rule brings
// varWord, msRHR and mf_10, and the size is left alone.
std::string SetOmniAddress(TModbusRegister& tag, std::string_view text, bool modicon) {
    std::int64_t number = 0;
    try {
        // Without a dot, find returns npos and substr yields the whole text. The part after a dot
        // is converted just to see that it is a number; its value is taken later from the probe.
        const std::size_t dot = text.find('.');
        number = StrToInt(text.substr(0, dot));
        if (dot != std::string_view::npos) StrToInt(text.substr(dot + 1));
    } catch (...) {
        return ExceptionMessage(std::current_exception());
    }
    const TOmniAddressRule rule = OmniAddressRule(number, modicon);
    if (!rule.Accepted) return OmniFormTexts::UnusedAddress;
    // The tag's own parser decides on the type and space the address sets, so it is asked on a
    // register of that shape before the tag changes at all.
    const TVarType type = rule.Type.value_or(tag.GetVarType());
    TModbusRegister probe;
    // Type and space go onto the probe before StringToAddr, because the parser's verdict depends
    // on them. In the first 600 registers the rule has no type and the tag's current one stands
    // in.
    probe.SetVarType(type);
    probe.FSpaceType = rule.Space;
    try {
        probe.StringToAddr(text, false, false);
    } catch (...) {
        return ExceptionMessage(std::current_exception());
    }
    // From here on nothing is refused. Optional parts of the rule are written only when present,
    // so a register such as 100 leaves type, format and size untouched.
    if (rule.Type) tag.SetVarType(*rule.Type);
    tag.FSpaceType = rule.Space;
    if (rule.Format) tag.FDataFormat = *rule.Format;
    if (rule.Registers) tag.SetRegsCount(*rule.Registers);
    tag.FAddr = probe.FAddr;
    tag.FBitAddr = probe.FBitAddr;
    // Writing goes to the same register and bit as reading; a separate write address the tag had
    // before is overwritten.
    tag.FWriteAddr = tag.FAddr;
    tag.FWriteBitAddr = tag.FBitAddr;
    return {};
}

// Only the first 600 registers can leave the controls editable, and they name no item because the
// type is free there. Elsewhere the number fixes the type and the matching item is shown: 7000
// gives varSingle, item 7. A number outside the ranges, 0 included, yields locked controls and no
// item. The ranges here run to round ends, so a stored 5000 shows String although OmniAddressRule
// refuses it.
TOmniTypeControls OmniTypeControls(std::uint32_t number, bool modicon) {
    TOmniTypeControls controls;
    const std::int64_t n = number;
    if (In(n, {{1, 600}}))
        controls.Editable = FirstRegisterInUse(n, modicon);
    else if (In(n, {{1001, 3000}}))
        controls.ShownItem = ItemOf(varBoolean);
    else if (In(n, {{3001, 4000}, {13001, 14000}}))
        controls.ShownItem = ItemOf(varWord);
    else if (In(n, {{4001, 5000}, {14001, 14500}}))
        controls.ShownItem = ItemOf(varOleStr);
    else if (In(n, {{5001, 6000}, {15001, 17000}}))
        controls.ShownItem = ItemOf(varLongWord);
    else if (In(n, {{6001, 9000}, {17001, 19000}}))
        controls.ShownItem = ItemOf(varSingle);
    return controls;
}

bool OmniStringSizeEditable(std::uint32_t number) {
    return number >= 1 && number <= 426;
}

// Replaces ItemOf's -1 with OtherDataTypeItem, so the result is a valid index into DataTypes for
// any type.
int OmniDataTypeItem(TVarType type) {
    const int item = ItemOf(type);
    return item < 0 ? OmniFormTexts::OtherDataTypeItem : item;
}

// ---- SPbus ----

const TDeviceFormTable& SpBusDeviceFormTable() {
    // Built once for the eleven models together. It therefore cannot hold a caption per model, and
    // TSpBusDeviceForm::PrimaryInit sets the title afterwards.
    static const TDeviceFormTable table = [] {
        TDeviceFormTable t;
        t.Caption = SpBusDeviceCaption(dtSPT961_1);  // the form shows its model's
        t.Pages = OmniSpBusTablesPages();
        TFieldRow self = KeyedRow(DeviceFormNames::DevicePage, "SelfAddressBox", fkCombo,
                                  SpBusFormTexts::SelfAddress, "selfid", amOnOk);
        self.Choices = SelfAddressChoices();
        // A stored address the list lacks, such as 40, shows the first item, "Не используется";
        // SelfAddressItem makes the same choice by returning 0.
        self.Unknown = TUnknownValue::uvFirstItem;
        t.Fields = {
            NameRow(amOnOk),
            KeyedRow(DeviceFormNames::DevicePage, "IDEdit", fkInteger, DeviceFormTablesTexts::ID, "id",
                     amOnOk),
            std::move(self),
            KeyedRow(DeviceFormNames::DevicePage, "EnableBlockCheckBox", fkCheck,
                     DeviceFormTablesTexts::EnablePoll, "enable", amOnOk),
            KeyedRow(DeviceFormNames::DevicePage, "DescrEdit", fkText, DeviceFormTablesTexts::Description,
                     "description", amOnOk),
            KeyedRow(DeviceFormNames::SecondPage, DeviceFormNames::Channels, fkChannels,
                     DeviceFormTablesTexts::Channels, nullptr, amImmediate),
            KeyedRow(DeviceFormNames::SecondPage, "ParamsCountEdit", fkInteger, SpBusFormTexts::MaxParams,
                     "maxparams", amOnOk),
            KeyedRow(DeviceFormNames::SecondPage, "TryCountEdit", fkInteger, SpBusFormTexts::TryCount,
                     "trycount", amOnOk),
            KeyedRow(DeviceFormNames::SecondPage, "TryDelayEdit", fkInteger, DeviceFormTablesTexts::TryDelay,
                     "trydelay", amOnOk),
            AllTagsBadField(DeviceFormNames::SecondPage, nullptr, amOnOk),
        };
        return t;
    }();
    return table;
}

// The cases match the types in SpBusDeviceTypes. A model added there without a case here would get
// an empty window title.
const char* SpBusDeviceCaption(TDeviceType type) {
    switch (type) {
        case dtSPT961_1:
            return "Настройка СПТ 961 мод. 1,2";
        case dtSPG761:
            return "Настройка СПГ 761";
        case dtSPG761_1:
            return "Настройка СПГ 761 мод. 1,2";
        case dtSPG762:
            return "Настройка СПГ 762";
        case dtSPG762_1:
            return "Настройка СПГ 762 мод. 1,2";
        case dtSPG763:
            return "Настройка СПГ 763";
        case dtSPG763_1:
            return "Настройка СПГ 763 мод. 1,2";
        case dtSPT961:
            return "Настройка СПТ 961";
        case dtSPT961M:
            return "Настройка СПТ 961М";
        case dtSPT961_1M:
            return "Настройка СПТ 961 мод. 1М/2М";
        case dtSPT962:
            return "Настройка СПТ 962";
        default:
            return "";
    }
}

std::vector<TFieldChoice> SelfAddressChoices() {
    std::vector<TFieldChoice> choices;
    // This entry has to stay first, since the index arithmetic in SelfAddressItem and SelfIDOfItem
    // counts it as item 0. The full list has 65 items: this one, then 0 to 31 as items 1 to 32,
    // then 128 to 159 as items 33 to 64.
    choices.push_back({SpBusFormTexts::SelfIDNone, std::int64_t{TSpBusDevice::SelfIDNone}, {}});
    for (int i = 0; i < 32; ++i) choices.push_back({std::to_string(i), std::int64_t{i}, {}});
    for (int i = 0; i < 32; ++i)
        choices.push_back({fmt::sprintf(SpBusFormTexts::SelfIDHigh, i), std::int64_t{128 + i}, {}});
    return choices;
}

// Inverse of SelfIDOfItem. Address 5 is item 6; address 128 is item 128 - 95 = 33 and 159 is item
// 64. Values in the gap, such as 32 or 127, fall back to item 0.
int SelfAddressItem(std::int32_t selfId) {
    if (selfId >= 0 && selfId <= 31) return selfId + 1;
    if (selfId >= 128 && selfId <= 159) return selfId - 95;
    return 0;
}

// Item 33 gives 33 + 95 = 128 and item 64 gives 159. Item 0, a box without selection (-1) and
// indexes past 64 all yield SelfIDNone.
std::int32_t SelfIDOfItem(int item) {
    if (item >= 1 && item <= 32) return item - 1;
    if (item >= 33 && item <= 64) return item + 95;
    return TSpBusDevice::SelfIDNone;
}

// An FParamIndex of -1 marks a binding to the whole parameter; other values select one element of
// it. Callers must be ready for a null result.
const TSpBusParam* SpBusTagEntry(const TSpBusDevice& device, const TSpBusParamTag& tag) {
    return tag.FParamIndex == -1 ? device.FindParam(tag.FParam)
                                 : device.FindSubParam(tag.FParam, tag.FParamIndex);
}

}  // namespace orvik
