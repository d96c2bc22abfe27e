/*
 * Converts between variants and the pointer-and-code form of OPC UA value records.
 * TUaPushValue::Set picks the native form by the tag's variant type, stores it in the object's own
 * number or text and points the record there, then adds the status. GetValueFromOPCUAItemValue
 * goes the other way and picks the reading by the record's OPC UA type code. Conversion failures
 * leave a record without a value in one direction and give Null in the other, so a bad value does
 * not stop the caller.
 */
#include "opcua/UaValueConvert.h"

#include <cmath>
#include <exception>

#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "opcua/NodeLib.h"

namespace orvik {

// The record points into FNumber or FText, so a further Set on the same object changes or
// invalidates what an earlier record pointed at. Use the record before calling Set again.
bool TUaPushValue::Set(std::uint32_t handle, const TVariant& value, TVarType type, std::uint16_t quality,
                       TDateTime time) {
    // Starting from a fresh record drops the pointer of the previous call; without this a Null
    // value would go out with the old number.
    FRecord = TItemValue{};
    FRecord.Tag = handle;
    // The source time is the tag's own (when the device answered), in milliseconds since 1970 UTC.
    if (time.Value() > UnixDateDelta) {
        constexpr std::uint64_t UnixEpochFileTime = 116444736000000000ull;  // 100 ns ticks from 1601
        const std::uint64_t filetime = time.ToFileTimeLocal();
        // The comparison keeps the unsigned subtraction from wrapping for times before 1970. There
        // are 10000 ticks of 100 ns in a millisecond: one day after the epoch is 864000000000
        // ticks, which gives 86400000.
        if (filetime > UnixEpochFileTime) FRecord.Timestamp = (filetime - UnixEpochFileTime) / 10000;
    }
    // Cleared only for a type the switch does not know. A conversion that throws leaves it true,
    // so the result tells of the type and not of the value.
    bool coded = true;
    // Null and an empty value alike attach no value: the node has none to show.
    if (!value.IsNull() && !value.IsEmpty()) {
        try {
            // Each case fills the FNumber member of the type's exact width, because the reader
            // takes that many bytes from the pointer. The pointer is set after the conversion, so
            // a throw comes before the record refers to anything.
            switch (type) {
                case varSmallint:
                    // VarAsType brings the value to the target type first; the cast then narrows
                    // the 64-bit reading of that result. The other small integer types follow the
                    // same pattern, the unsigned ones through AsUInt64.
                    FNumber.I16 = static_cast<std::int16_t>(VarAsType(value, varSmallint).AsInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varInteger:
                    FNumber.I32 = static_cast<std::int32_t>(VarAsType(value, varInteger).AsInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varSingle:
                    FNumber.F32 = static_cast<float>(value.AsDouble());
                    FRecord.Value = &FNumber;
                    break;
                case varDouble:
                case varCurrency:  // its node is a Double: the amount in units
                    FNumber.F64 = value.AsDouble();
                    FRecord.Value = &FNumber;
                    break;
                case varDate:
                case varUnixTime:
                    // Whole seconds since 1970 of the date-time as it stands, no zone shift; the
                    // nearest one, since a day count is seldom exact (10:00:00 is 09:59:59.9999...).
                    FNumber.I64 = std::llround(value.AsDateTime().ToUnix());
                    FRecord.Value = &FNumber;
                    break;
                case varOleStr:
                case varLocalText:
                    // The text is kept in the member because the record holds just a pointer to
                    // its characters; a local string would be gone on return.
                    FText = Utf8ToUtf16(value.AsString());
                    FRecord.Value = FText.c_str();
                    break;
                case varBoolean:
                    FNumber.U8 = value.AsBool() ? 1 : 0;
                    FRecord.Value = &FNumber;
                    break;
                case varShortInt:
                    FNumber.I8 = static_cast<std::int8_t>(VarAsType(value, varShortInt).AsInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varByte:
                    FNumber.U8 = static_cast<std::uint8_t>(VarAsType(value, varByte).AsUInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varWord:
                    FNumber.U16 = static_cast<std::uint16_t>(VarAsType(value, varWord).AsUInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varLongWord:
                    FNumber.U32 = static_cast<std::uint32_t>(VarAsType(value, varLongWord).AsUInt64());
                    FRecord.Value = &FNumber;
                    break;
                case varInt64:
                    // The full 64-bit width needs no narrowing, so no cast follows.
                    FNumber.I64 = value.AsInt64();
                    FRecord.Value = &FNumber;
                    break;
                case varUInt64:
                    FNumber.U64 = value.AsUInt64();
                    FRecord.Value = &FNumber;
                    break;
                default:
                    coded = false;
                    break;
            }
        } catch (const std::exception&) {
            FRecord.Value = nullptr;  // a failing conversion attaches nothing
        }
    }
    // Set after the try block so that the status goes out whether or not a value was attached.
    FRecord.Status = QualityToOPCUAStatus(quality);
    return coded;
}

// The value pointer must lead to data of the width DataType tells, or to zero-terminated UTF-16
// for the two text codes; nothing here can check that.
TVariant GetValueFromOPCUAItemValue(const TItemValue& record) {
    const void* p = record.Value;
    // Tested before the type code, so a record without a value is Null whatever its code.
    if (!p) return TVariant::Null();
    try {
        switch (record.DataType) {
            case uaBoolean:
                // Any non-zero byte counts as true, so a 7 reads the same as a 1.
                return TVariant(UaReadNative<std::uint8_t>(p) != 0);
            case uaSByte:
                return TVariant(UaReadNative<std::int8_t>(p));
            case uaByte:
                return TVariant(UaReadNative<std::uint8_t>(p));
            case uaInt16:
                return TVariant(UaReadNative<std::int16_t>(p));
            case uaUInt16:
                return TVariant(UaReadNative<std::uint16_t>(p));
            case uaInt32:
                return TVariant(UaReadNative<std::int32_t>(p));
            case uaUInt32:
                return TVariant(UaReadNative<std::uint32_t>(p));
            case uaInt64:
                return TVariant(UaReadNative<std::int64_t>(p));
            case uaUInt64:
                return TVariant(UaReadNative<std::uint64_t>(p));
            case uaFloat:
                return TVariant(UaReadNative<float>(p));
            case uaDouble:
                return TVariant(UaReadNative<double>(p));
            case uaString:
            case uaLocalizedText:
                return TVariant(UaUtf16ToUtf8(static_cast<const char16_t*>(p)));
            // Both codes carry a signed 64-bit count of seconds: 86400 becomes 1970-01-02
            // 00:00:00, and a negative count lies before 1970.
            case uaDateTime:
            case uaUnixTime:
                // Seconds since 1970 taken as they stand, no zone shift.
                return TVariant(TDateTime::FromUnix(static_cast<double>(UaReadNative<std::int64_t>(p))));
            default:
                return TVariant::Null();
        }
    } catch (...) {
        // Unlike Set, this catches exceptions of every type, so reading ends in Null and not in a
        // throw.
        return TVariant::Null();
    }
}

}  // namespace orvik
