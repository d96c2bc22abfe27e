// The MQTT and SNMP form tables and tag rules without a display: every keyed row binds a setting of
// a new device of its kind, the SNMP value type of each type and decoding, and the MQTT default
// value's conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "servers/MQTTDevice.h"
#include "sources/SNMPUnit.h"
#include "ui/forms/sources/MQTTSNMPFormTables.h"

namespace orvik {

// Checks the tables and the pure conversion rules behind the forms, calling them directly. The
// first test registers both device kinds, creates one of each and reads it through its table's
// rows. The second passes typed text to the rule of a single row, and the last two compare small
// functions with lists of cases. A scoped trace names the current row or case, so a failure inside
// a loop tells which entry broke.
TEST(MQTTSNMPFormTables, EveryKeyedRowBindsASettingOfANewDeviceOfItsKind) {
    RegisterMQTTDevice();
    RegisterSNMPDevice();
    for (const auto& [type, table] :
         {std::pair<TDeviceType, const TDeviceFormTable&>{dtMQTT, MQTTDeviceFormTable()},
          std::pair<TDeviceType, const TDeviceFormTable&>{dtSNMP, SNMPDeviceFormTable()}}) {
        SCOPED_TRACE(table.Caption);
        std::unique_ptr<TDevice> device = CreateDevice(type);
        for (const TFieldRow& row : table.Fields) {
            // A row with neither a key nor a getter has nothing to read from the device, so only
            // the bound rows are checked.
            if (!row.Binding.Key && !row.Binding.Get) continue;
            SCOPED_TRACE(row.Name);
            ASSERT_TRUE(ReadField(row, *device, nullptr).has_value());
        }
    }
}

TEST(MQTTSNMPFormTables, TheSNMPDeviceNumbersTakeOnlyWhatIsAboveZero) {
    const TFieldRow* row = FindField(SNMPDeviceFormTable(), "ParamsCountEdit");
    ASSERT_NE(row, nullptr);
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // 99999999999 is refused although it fits the 64-bit result, so the row's own limit is
    // narrower than the type it returns.
    for (const Case& c : {Case{"25", 25}, Case{"0", std::nullopt}, Case{"-3", std::nullopt},
                          Case{"x", std::nullopt}, Case{"99999999999", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const TRuleResult r = ApplyRule(*row, c.text);
        // Anything else keeps the setting silently: the form closes all the same.
        EXPECT_EQ(r.Unparsed, !c.value.has_value());
        if (c.value) {
            EXPECT_EQ(std::get<std::int64_t>(*r.Value), *c.value);
        }
    }
}

TEST(MQTTSNMPFormTables, TheSNMPValueTypeFollowsTypeAndDecoding) {
    constexpr TVarType bytes = varArray | varByte;
    struct Case {
        std::uint8_t code, decode;
        std::optional<TVarType> type;
    };
    // Code 2 ignores its decoding. Code 4 depends on it: 0 and 1 give text, 2 a date, 3 bytes, and
    // 4 no type at all.
    for (const Case& c :
         {Case{2, 3, varInteger}, Case{65, 0, varLongWord}, Case{66, 1, varLongWord}, Case{70, 0, varUInt64},
          Case{4, 0, varOleStr}, Case{4, 1, varOleStr}, Case{4, 2, varDate}, Case{4, 3, bytes},
          Case{4, 4, std::nullopt}, Case{67, 0, varUInt64}, Case{67, 1, varOleStr}, Case{67, 2, std::nullopt},
          Case{64, 0, varOleStr}, Case{6, 2, varOleStr}, Case{68, 0, bytes}, Case{5, 0, std::nullopt}}) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.decode));
        EXPECT_EQ(SNMPValueType(c.code, c.decode), c.type);
    }
    // Opaque has no item in the type list, and -1 is what a combo box takes as nothing selected.
    EXPECT_EQ(SNMPTypeItem(SNMPType::Opaque), -1);
    EXPECT_EQ(SNMPTypeItem(SNMPType::ObjectId), 7);
}

TEST(MQTTSNMPFormTables, TheMQTTDefaultIsConvertedBetweenNumbersAndDroppedToOrFromTextAndFlag) {
    struct Case {
        TVariant value;
        TVarType from, to;
        TVariant expected;
    };
    // Text is parsed first and then cut to the target type: "2.5" becomes 2.5 and then 2. Text
    // that does not parse, such as "abc", gives Null, and a Null default stays Null.
    for (const Case& c : {Case{TVariant(std::string("2.5")), varDouble, varInt64, TVariant(std::int64_t{2})},
                          Case{TVariant(7.0), varDouble, varUInt64, TVariant(std::uint64_t{7})},
                          Case{TVariant(std::int64_t{3}), varInt64, varDouble, TVariant(3.0)},
                          Case{TVariant(std::string("abc")), varDouble, varInt64, TVariant::Null()},
                          Case{TVariant(2.5), varDouble, varOleStr, TVariant::Null()},
                          Case{TVariant(true), varBoolean, varDouble, TVariant::Null()},
                          Case{TVariant::Null(), varDouble, varInt64, TVariant::Null()}}) {
        SCOPED_TRACE(VarToStr(c.value) + " to " + std::to_string(c.to));
        EXPECT_EQ(MQTTDefaultAfterTypeChange(c.value, c.from, c.to), c.expected);
    }
    // A type that the list lacks falls back to item 5, the text item.
    EXPECT_EQ(MQTTDataTypeItem(varInteger), 5);
    // With no default stored, the text depends on the type alone: empty for a string, "0" for an
    // integer.
    EXPECT_EQ(MQTTDefaultText(TVariant::Null(), varOleStr), "");
    EXPECT_EQ(MQTTDefaultText(TVariant::Null(), varInt64), "0");
}

}  // namespace orvik
