// The checks of a form field's text without widgets: the number parsers' messages, the rules, the
// width of the setting a number is stored in, and the device form tables against the settings
// tables of their devices.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Blocks.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "drivers/dcon/DCONModules.h"
#include "drivers/meters/VSEDevice.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "ui/forms/common/DeviceFormTables.h"
#include "ui/forms/common/FieldTable.h"
#include "ui/forms/modbus/ModbusDeviceRules.h"

namespace orvik {

namespace {
// Settings of three widths, as a kind's table declares them.
struct TWidths {
    // No row below sets limits of its own except Ranged, so the member's type alone bounds the
    // number: 0 to 255 here, 0 to 65535 for Word. Changing a member's type changes the messages
    // the cases expect.
    std::uint8_t Small = 0;
    std::uint16_t Word = 0;
    std::uint32_t Long = 0;
};
using R = TSettingRows<TWidths>;
const TSettingRow Small = R::Int("small", R::Field<&TWidths::Small>(), 0);
const TSettingRow Word = R::Int("word", R::Field<&TWidths::Word>(), 0);
const TSettingRow Long = R::Int("long", R::Field<&TWidths::Long>(), 0);
// Sits on the 16-bit Word member but allows only 1 to 247, so a refusal that quotes 65535 would
// show that the row's own range was ignored.
const TSettingRow Ranged = R::Int("ranged", R::Field<&TWidths::Word>(), 0).Range(1, 247);

// Fills in only the kind and the rule. The row names no setting, so a test that wants a width
// check must pass the setting to ApplyRule or fill in Binding.Width itself.
TFieldRow Field(TFieldKind kind, TFieldRule rule = {}) {
    TFieldRow row;
    row.Kind = kind;
    row.Rule = std::move(rule);
    return row;
}

// A number edit of the Modbus device form, and the block setting its key names.
const TFieldRow& ModbusField(const char* name) {
    // The lookup result is dereferenced unchecked, so the name must be one that
    // FindModbusNumberField knows.
    return *FindModbusNumberField(name);
}
// Goes from the edit's name to its row and from the row's key to the block's setting, so the cases
// use the form's real binding. A null result would mean no width check, and the StartRegEdit case
// with 70000 would then fail.
const TSettingRow* ModbusBlockSetting(const char* name) {
    return TModbusBlock::Settings().Find(ModbusField(name).Binding.Key);
}

// Takes the expected text from the parser itself, so the cases stay right if StrToInt words its
// message differently. A text that parses gives an empty string.
std::string ConversionMessage(const char* text) {
    try {
        StrToInt(text);
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}
}  // namespace

TEST(FieldRules, NumbersAreCheckedByTheirParserRuleAndWidth) {
    const std::string outOfByte = "Значение должно быть в диапазоне от 0 до 255";
    struct Case {
        const char* what;
        TFieldRow row;
        // Null means that no width is checked: 100000 then passes, though it would be too big for
        // a 16-bit setting.
        const TSettingRow* setting;
        const char* text;
        // Empty when the text must be refused.
        std::optional<std::int64_t> value;
        std::string message;
        // Tells a text the parser could not read ("12a", "") from a number that was read and then
        // refused ("256" for 8 bits).
        bool unparsed;
    };
    // The messages also fix which check speaks. "-1" breaks both the non-negative rule and the
    // 16-bit width, and the rule's text must win; without a rule, "-1" gets the width's range
    // message. "11" fits 16 bits, so only the rule's range of 1 to 10 can refuse it.
    const std::vector<Case> cases = {
        {"non-negative refuses a negative", Field(TFieldKind::fkInteger, TFieldRule::NonNegative()), &Word,
         "-1", std::nullopt, SOnlyPositiveNumber, false},
        {"non-negative takes zero", Field(TFieldKind::fkInteger, TFieldRule::NonNegative()), &Word, "0", 0,
         "", false},
        {"a text that is no number", Field(TFieldKind::fkInteger, TFieldRule::NonNegative()), &Word, "12a",
         std::nullopt, ConversionMessage("12a"), true},
        {"an empty text is no number", Field(TFieldKind::fkInteger), &Word, "", std::nullopt,
         ConversionMessage(""), true},
        {"8 bits refuse 256", Field(TFieldKind::fkInteger), &Small, "256", std::nullopt, outOfByte, false},
        {"8 bits refuse -1 by width", Field(TFieldKind::fkInteger), &Small, "-1", std::nullopt, outOfByte,
         false},
        {"8 bits take 255", Field(TFieldKind::fkInteger), &Small, "255", 255, "", false},
        {"16 bits refuse 65536", Field(TFieldKind::fkInteger), &Word, "65536", std::nullopt,
         "Значение должно быть в диапазоне от 0 до 65535", false},
        {"32 bits unsigned take 2147483647", Field(TFieldKind::fkInteger), &Long, "2147483647", 2147483647,
         "", false},
        {"the row's range narrows the width", Field(TFieldKind::fkInteger), &Ranged, "248", std::nullopt,
         "Значение должно быть в диапазоне от 1 до 247", false},
        {"a range rule gives its own message",
         Field(TFieldKind::fkInteger, TFieldRule::Range(1, 10, "От 1 до 10!")), &Word, "11", std::nullopt,
         "От 1 до 10!", false},
        {"no setting: no width", Field(TFieldKind::fkInteger), nullptr, "100000", 100000, "", false},
        {"a Modbus block's period refused with its rule's own text", ModbusField("PeriodEdit"),
         ModbusBlockSetting("PeriodEdit"), "0", std::nullopt, "Период опроса не может быть менее 1 мс",
         false},
        {"a Modbus block's try delay takes zero", ModbusField("TryDelayEdit"),
         ModbusBlockSetting("TryDelayEdit"), "0", 0, "", false},
        {"a Modbus block's address refused by its 16-bit setting", ModbusField("StartRegEdit"),
         ModbusBlockSetting("StartRegEdit"), "70000", std::nullopt,
         "Значение должно быть в диапазоне от 0 до 65535", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TRuleResult r = ApplyRule(c.row, c.text, c.setting);
        EXPECT_EQ(r.Ok(), c.value.has_value());
        if (c.value) {
            // An integer field gives a 64-bit value whatever the width of its setting; std::get
            // throws if another type is held.
            EXPECT_EQ(std::get<std::int64_t>(*r.Value), *c.value);
        }
        // Compared for accepted texts too: success must leave the message empty.
        EXPECT_EQ(r.Message, c.message);
        EXPECT_EQ(r.Unparsed, c.unparsed);
    }
}

TEST(FieldRules, AGetterBoundNumberTakesTheWidthItsRowGives) {
    TFieldRow row = Field(TFieldKind::fkInteger);
    // Both ends belong to the range and no setting is passed, so the row alone makes 2 pass and 3
    // fail.
    row.Binding.Width = TFieldWidth{0, 2};
    EXPECT_TRUE(ApplyRule(row, "2").Ok());
    EXPECT_EQ(ApplyRule(row, "3").Message, "Значение должно быть в диапазоне от 0 до 2");
}

TEST(FieldRules, AMaximumLengthRefusesOrTruncatesCountingCharacters) {
    const TFieldRow refusing = Field(TFieldKind::fkText, TFieldRule::Longest(6, "Не более 6 символов"));
    // The last argument turns refusal into cutting: the same text that the first row refuses is
    // accepted here in shortened form.
    const TFieldRow cutting = Field(TFieldKind::fkText, TFieldRule::Longest(6, "Не более 6 символов", true));
    struct Case {
        const char* text;
        bool fits;
    };
    // Cyrillic letters take two bytes each in UTF-8, so "абвгде" is 12 bytes but 6 characters and
    // must fit. A byte count would refuse it, or cut "абвгдеж" after its third letter.
    for (const Case& c :
         {Case{"абвгде", true}, Case{"abcdef", true}, Case{"абвгдеж", false}, Case{"", true}}) {
        SCOPED_TRACE(c.text);
        const TRuleResult refused = ApplyRule(refusing, c.text);
        EXPECT_EQ(refused.Ok(), c.fits);
        EXPECT_EQ(refused.Message, c.fits ? "" : "Не более 6 символов");
        const TRuleResult cut = ApplyRule(cutting, c.text);
        // Cutting must succeed even for a text that is too long; the value is read just below, so
        // the test stops here if there is none.
        ASSERT_TRUE(cut.Ok());
        EXPECT_EQ(cut.Truncated, !c.fits);
        EXPECT_EQ(std::get<std::string>(*cut.Value), c.fits ? std::string(c.text) : std::string("абвгде"));
    }
}

TEST(FieldRules, RealsReadAPointUnderARussianLocaleAndACustomRuleDecides) {
    // Copied into a string because setlocale returns a pointer to storage that the next call may
    // overwrite.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The locale must be installed on the machine, or the test fails here. Its decimal separator
    // is a comma, so a parser that follows the locale would stop at the point in "0.5" and read 0.
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.utf8"), nullptr);
    const TRuleResult half = ApplyRule(Field(TFieldKind::fkReal), "0.5");
    // Restored before the result is asserted: a failed ASSERT leaves the test at once and would
    // hand the Russian locale on to later tests.
    std::setlocale(LC_ALL, before.c_str());
    ASSERT_TRUE(half.Ok());
    EXPECT_EQ(std::get<double>(*half.Value), 0.5);
    EXPECT_EQ(ApplyRule(Field(TFieldKind::fkReal, TFieldRule::NonNegative()), "-0.5").Message,
              SOnlyPositiveNumber);

    // The rule's function builds the whole result itself, either a value or a message. It counts
    // bytes, which equals characters for the Latin samples: "ab" has 2 and passes, "abc" has 3 and
    // is refused.
    const TFieldRow even = Field(TFieldKind::fkText, TFieldRule::Checked([](std::string_view text) {
                                     TRuleResult r;
                                     if (text.size() % 2 == 0)
                                         r.Value = std::string(text);
                                     else
                                         r.Message = "Нечётная длина";
                                     return r;
                                 }));
    EXPECT_TRUE(ApplyRule(even, "ab").Ok());
    EXPECT_EQ(ApplyRule(even, "abc").Message, "Нечётная длина");
}

TEST(FieldRules, ChoicesMatchFlagsAndNumbersAlike) {
    const std::vector<TFieldChoice> choices = {{"Все", true, {}}, {"Любой", false, {}}};
    EXPECT_EQ(ChoiceIndex(choices, TSettingValue(false)), 1);
    // A flag may arrive as a number: 1 matches the true choice at index 0. The next check shows
    // that 7 does not count as true merely for being nonzero; it matches nothing and gives -1.
    EXPECT_EQ(ChoiceIndex(choices, TSettingValue(std::int64_t{1})), 0);
    EXPECT_EQ(ChoiceIndex(choices, TSettingValue(std::int64_t{7})), -1);
    EXPECT_EQ(ChoiceIndex({{"a", std::string("x"), {}}}, TSettingValue(std::string("x"))), 0);
}

// Every keyed row of every form table names a setting of its device or block, and the address
// edits take the widths of their devices.
TEST(FieldRules, TheDeviceFormTablesBindSettingsTheirDevicesHave) {
    // Both registrations come before the loop, which asks CreateDevice for kinds of these two
    // families.
    RegisterDCON();
    RegisterMeters();
    struct Case {
        TDeviceType type;
        const TDeviceFormTable& table;
        // The largest address the device's setting can hold: 255 for an 8-bit one, 65535 for a
        // 16-bit one.
        std::int64_t maxID;
    };
    for (const Case& c : {Case{dtI7017, I7017FormTable(), 255}, Case{dtI7043, I7043FormTable(), 255},
                          Case{dtI7041, I7041FormTable(), 255}, Case{dtI7050, I7050FormTable(), 255},
                          Case{dtI7012, I7012FormTable(), 255}, Case{dtIVTM7M, IVTM7MFormTable(), 65535},
                          Case{dtVSE, VSEFormTable(), 65535}}) {
        SCOPED_TRACE(c.table.Caption);
        std::unique_ptr<TDevice> device = CreateDevice(c.type);
        // Rows may bind to a block's setting, so the first read block stands in for the selected
        // one; GetItem(0) needs the list not to be empty.
        ASSERT_FALSE(device->GetReadBlocks().GetIsEmpty());
        TBlock* block = device->GetReadBlocks().GetItem(0);
        for (const TFieldRow& row : c.table.Fields) {
            // A row without a key names no setting, so there is nothing to look up by key.
            if (!row.Binding.Key) continue;
            SCOPED_TRACE(row.Name);
            const TBoundSetting bound = FindBoundSetting(row, *device, block);
            ASSERT_NE(bound.Row, nullptr);
            ASSERT_TRUE(ReadField(row, *device, block).has_value());
        }
        const TFieldRow* id = FindField(c.table, "IDEdit");
        ASSERT_NE(id, nullptr);
        // The address is checked against the setting found through the row, so both sides of the
        // limit are tried: with 255, "255" passes and "256" is refused with a message ending in
        // 255.
        const TSettingRow* idRow = FindBoundSetting(*id, *device, block).Row;
        EXPECT_TRUE(ApplyRule(*id, std::to_string(c.maxID), idRow).Ok());
        EXPECT_EQ(ApplyRule(*id, std::to_string(c.maxID + 1), idRow).Message,
                  "Значение должно быть в диапазоне от 0 до " + std::to_string(c.maxID));
    }
    // The Modbus form's number edits over the device and the block its list selected.
    TModbusDevice modbus;
    // The block is never added to the device; it is handed over separately, as the form does with
    // the block selected in its list.
    TModbusBlock block;
    // Unlike the loop above, this one skips no row: each number edit must find its setting in the
    // device or the block and read a value from it.
    for (const TFieldRow& row : ModbusNumberFields()) {
        SCOPED_TRACE(row.Name);
        ASSERT_NE(FindBoundSetting(row, modbus, static_cast<TBlock*>(&block)).Row, nullptr);
        ASSERT_TRUE(ReadField(row, modbus, static_cast<TBlock*>(&block)).has_value());
    }
}

}  // namespace orvik
