/*
 * Checks the value conversion in both directions on records built in memory, with no server. The
 * first test sets a type code and a pointer by hand and compares the resulting variant. The second
 * runs TUaPushValue::Set and looks at the tag, the status and the bytes behind the record's
 * pointer.
 */
#include "opcua/UaValueConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"

namespace orvik {
namespace {

TEST(UaValueConvert, WrittenRecordsBecomeVariantsOfTheirCode) {
    const std::uint8_t yes = 1;
    const std::int8_t i8 = -5;
    const std::int16_t i16 = -300;
    // Above 2147483647, so reading it as a signed 32-bit number would give a negative result.
    const std::uint32_t u32 = 4000000000u;
    const std::int64_t seconds = 86400;  // 1970-01-02 00:00:00, no zone shift
    const double d = 2.5;
    const float f = 1.5f;
    const char16_t* text = u"пуск";
    struct Case {
        std::uint32_t code;
        const void* value;
        std::string expected;  // VarToStr, "null" for Null
    };
    // The last two rows reach Null by different ways: one has no value pointer, the other a good
    // pointer with an unknown code. Where the expected text comes from VarToStr, the test does not
    // depend on how booleans and fractions are written.
    for (const Case& c : std::vector<Case>{{uaBoolean, &yes, VarToStr(TVariant(true))},
                                           {uaSByte, &i8, "-5"},
                                           {uaInt16, &i16, "-300"},
                                           {uaUInt32, &u32, "4000000000"},
                                           {uaFloat, &f, VarToStr(TVariant(1.5))},
                                           {uaDouble, &d, VarToStr(TVariant(2.5))},
                                           {uaString, text, "пуск"},
                                           {uaLocalizedText, text, "пуск"},
                                           {uaDouble, nullptr, "null"},
                                           {13, &d, "null"}}) {
        TItemValue record;
        record.DataType = c.code;
        record.Value = c.value;
        const TVariant v = GetValueFromOPCUAItemValue(record);
        EXPECT_EQ(v.IsNull() ? std::string("null") : VarToStr(v), c.expected) << c.code;
    }
    // Dates are compared as seconds, apart from the table, so that their text form does not
    // matter.
    for (std::uint32_t code : {uaDateTime, uaUnixTime}) {
        TItemValue record;
        record.DataType = code;
        record.Value = &seconds;
        const TVariant v = GetValueFromOPCUAItemValue(record);
        EXPECT_DOUBLE_EQ(v.AsDateTime().ToUnix(), 86400.0) << code;
    }
}

TEST(UaValueConvert, APushCarriesTheValueOfItsTypeAndTheStatusOfItsQuality) {
    struct Case {
        TVarType type;
        TVariant value;
        std::uint16_t quality;
        bool coded;
        std::int32_t expected;  // the Integer read back; -1 for no value
        std::uint32_t status;
    };
    // The varInt row needs a real value: a Null would skip the type switch, and Set would return
    // true.
    for (const Case& c : std::vector<Case>{
             {varInteger, TVariant(42), OPC_QUALITY_GOOD, true, 42, 0u},
             // a value held back (failaction 2) sends the status alone
             {varInteger, TVariant::Null(), OPC_QUALITY_UNCERTAIN, true, -1, 0x40000000u},
             // every tag type has a coding; this code has none
             {varInt, TVariant(1.5), OPC_QUALITY_GOOD, false, -1, 0u},
         }) {
        TUaPushValue push;
        EXPECT_EQ(push.Set(7, c.value, c.type, c.quality, TDateTime(0)), c.coded) << c.type;
        const TItemValue& record = push.Record();
        EXPECT_EQ(record.Tag, 7u);
        EXPECT_EQ(record.Status, c.status) << c.type;
        std::int32_t got = -1;
        // Copies four bytes, which fits because varInteger is the one type here that attaches a
        // value. A row of a narrower type would need its own reading.
        if (record.Value) std::memcpy(&got, record.Value, sizeof got);
        EXPECT_EQ(got, c.expected) << c.type;
    }
}

}  // namespace
}  // namespace orvik
