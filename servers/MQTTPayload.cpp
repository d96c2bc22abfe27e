/*
 * Turns tag values into MQTT message bytes and back. Writing and reading are two switches over the
 * same data types, steered by a format taken from the tag, so a change to the size or byte order
 * of a type must be made in both. Writing answers a value it cannot convert with no payload at
 * all; reading returns either a value or an error code with a reason. GetValueFromMQTTPayload
 * wraps reading for callers that want an exception instead. Integers, floats and dates all pass
 * through one pair of helpers that work on plain bits.
 */
#include "servers/MQTTPayload.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/printf.h>

#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {

// Fixed-length numbers: least significant byte first unless the tag asks for the other order.
TMQTTPayload PutNumber(std::uint64_t bits, std::size_t size, TMQTTDataFormat format) {
    TMQTTPayload out(size);
    // Takes the low bytes and drops the rest: 0x1234 with size 2 gives 34 12, and 12 34 after the
    // reversal. Size must not exceed 8, or the shift would pass the width of bits.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    if (format == TMQTTDataFormat::mqttdfMSB) std::reverse(out.begin(), out.end());
    return out;
}

// ReadMQTTPayload has checked that the payload is size bytes long.
std::uint64_t GetNumber(std::span<const std::uint8_t> payload, std::size_t size, TMQTTDataFormat format) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Walks the payload from its least significant byte in either order. For 12 34 with the
        // most significant byte first, i = 0 reads 34 at index 1 and i = 1 reads 12 at index 0,
        // giving 0x1234.
        const std::size_t at = format == TMQTTDataFormat::mqttdfMSB ? size - 1 - i : i;
        bits |= static_cast<std::uint64_t>(payload[at]) << (8 * i);
    }
    return bits;
}

// Carries the bit pattern over, not the number: 1.0f becomes 0x3F800000, not 1. Copying the bytes
// is the defined way to do this; reading through a cast pointer would break the aliasing rules.
template <typename To, typename From>
To BitCast(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(to));
    return to;
}

// The tag's own type decides here, not the data type of the message. A floating-point tag gets a
// fixed number of decimals, so 2.5 with two points is sent as "2.50".
std::string PayloadText(const TVariant& value, const TMQTTPayloadFormat& f) {
    if (f.TagType == varSingle || f.TagType == varDouble)
        return fmt::sprintf("%.*f", static_cast<int>(f.Points), VarAsType(value, varDouble).AsDouble());
    return VarToStr(value);
}

// No terminating zero is added, since an MQTT message carries its own length. An empty text gives
// an empty payload.
TMQTTPayload TextPayload(const std::string& text, TStringType type) {
    std::string bytes;
    switch (type) {
        case TStringType::stASCII:
            bytes = Utf8ToAnsi(text);
            break;
        case TStringType::stUnicode:
            bytes = MQTTUtf8ToUtf16LE(text);
            break;
        case TStringType::stUTF8:
            bytes = text;
            break;
    }
    return TMQTTPayload(bytes.begin(), bytes.end());
}

// The error is a fixed code that callers can compare, while the refusal is the readable reason and
// may contain details such as lengths.
TMQTTPayloadRead RefusedPayload(const char* error, std::string refusal) {
    TMQTTPayloadRead read;
    read.Error = error;
    read.Refusal = std::move(refusal);
    return read;
}

TMQTTPayloadRead PayloadValue(TVariant value) {
    TMQTTPayloadRead read;
    read.Value = std::move(value);
    return read;
}

// Bytes of a fixed-length type; 0 for the others.
std::size_t MQTTFixedSize(TVarType dataType) {
    // Boolean and text are left out on purpose: 0 switches off the length check in
    // ReadMQTTPayload. For the other types this size must match the one passed to PutNumber and
    // GetNumber.
    switch (dataType) {
        case varByte:
        case varShortInt:
            return 1;
        case varWord:
        case varSmallint:
            return 2;
        case varLongWord:
        case varInteger:
        case varSingle:
        case varUnixTime:
            return 4;
        case varUInt64:
        case varInt64:
        case varDouble:
        case varDate:
            return 8;
        default:
            return 0;
    }
}

// Bytes Windows-1251 leaves undefined.
bool MQTTAnsiUndefined(std::uint8_t b) {
    // Built once, on the first call, by asking the converter itself: a byte it turns into "?" has
    // no character. Only the upper half is probed, because in the lower half a real question mark
    // would look undefined too.
    static const std::array<bool, 128> undefined = [] {
        std::array<bool, 128> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            const char c = static_cast<char>(0x80 + i);
            table[i] = AnsiToUtf8(std::string_view(&c, 1)) == "?";
        }
        return table;
    }();
    // The first test also guards the index: a byte below 0x80 never reaches the table.
    return b >= 0x80 && undefined[b - 0x80];
}

// Checks that surrogates come in pairs. D83D DE00 passes, DE00 alone fails at once, and D83D at
// the end fails on return because its second half is still awaited. An odd last byte is not looked
// at, so the caller has to check the length.
bool MQTTIsValidUtf16LE(std::span<const std::uint8_t> bytes) {
    bool wantLow = false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        // One comparison covers both mistakes: a low half nobody waited for, and something else
        // where a low half was due.
        if (wantLow != low) return false;
        wantLow = high;
    }
    return !wantLow;
}

// The text of a text payload, or why it is none. "12\0 34" must not be written as 12: a zero is
// taken only as the terminator C clients send, with nothing but zeros after it.
TMQTTPayloadRead TextFromPayload(std::span<const std::uint8_t> payload, TStringType type) {
    const std::size_t unit = type == TStringType::stUnicode ? 2 : 1;
    if (payload.size() % unit != 0)
        return RefusedPayload(MQTTInvalidUtf16,
                              fmt::sprintf(MQTTPayloadTexts::NotInCoding, MQTTPayloadTexts::Utf16));
    // Tests a whole code unit. In UTF-16 the character "1" is 31 00, and its zero byte alone must
    // not count as a terminator.
    const auto zeroAt = [&](std::size_t i) {
        return std::all_of(payload.begin() + i, payload.begin() + i + unit,
                           [](std::uint8_t b) { return b == 0; });
    };
    // Strips all trailing zero units: "12" followed by two zeros ends at 2. A payload of nothing
    // but zeros is left as an empty text, which is a value and not a refusal.
    std::size_t end = payload.size();
    while (end > 0 && zeroAt(end - unit)) end -= unit;
    const auto text = payload.first(end);
    // Any zero unit still left has text after it, so the payload is refused as a whole rather than
    // cut short.
    for (std::size_t i = 0; i < end; i += unit)
        if (zeroAt(i)) return RefusedPayload(MQTTInvalidZero, MQTTPayloadTexts::ZeroInText);
    // A view of the caller's bytes, not a copy; the returned values hold their own strings.
    const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
    switch (type) {
        case TStringType::stASCII:
            if (std::any_of(text.begin(), text.end(), MQTTAnsiUndefined))
                return RefusedPayload(MQTTInvalidAnsi,
                                      fmt::sprintf(MQTTPayloadTexts::NotInCoding, MQTTPayloadTexts::Ansi));
            return PayloadValue(TVariant(AnsiToUtf8(bytes)));
        case TStringType::stUnicode:
            if (!MQTTIsValidUtf16LE(text))
                return RefusedPayload(MQTTInvalidUtf16,
                                      fmt::sprintf(MQTTPayloadTexts::NotInCoding, MQTTPayloadTexts::Utf16));
            return PayloadValue(TVariant(Utf16LEToUtf8(text)));
        case TStringType::stUTF8:
            // Tag values are UTF-8 everywhere inside; a broken text is refused here.
            if (!MQTTIsValidUtf8(bytes))
                return RefusedPayload(MQTTInvalidUtf8,
                                      fmt::sprintf(MQTTPayloadTexts::NotInCoding, MQTTPayloadTexts::Utf8));
            return PayloadValue(TVariant(std::string(bytes)));
    }
    // Reached only when the type is none of the three cases above.
    return RefusedPayload(MQTTInvalidDataType, fmt::sprintf(MQTTPayloadTexts::UnknownDataType, varOleStr));
}

}  // namespace

// Gathers what a conversion needs into one copy, so the conversions themselves never touch the
// tag. TagType is the type of the value inside the program, DataType the form it takes in the
// message, and the two may differ.
TMQTTPayloadFormat MQTTPayloadFormatOf(const TTag& tag) {
    TMQTTPayloadFormat f;
    f.DataType = tag.FMQTTDataType;
    f.DataFormat = tag.MQTT().FMQTTDataFormat;
    f.StringType = tag.FMQTTStringType;
    f.Points = tag.MQTT().FMQTTPoints;
    f.TagType = tag.GetVarType();
    return f;
}

std::optional<TMQTTPayload> MakeMQTTPayload(const TVariant& value, const TMQTTPayloadFormat& f) {
    // A tag without a value sends nothing. This differs from an empty payload, which is a message.
    if (value.IsNull() || value.IsEmpty()) return std::nullopt;
    const auto order = f.DataFormat;
    try {
        switch (f.DataType) {
            case varBoolean:
                return TMQTTPayload{static_cast<std::uint8_t>(VarAsType(value, varBoolean).AsBool() ? 1 : 0)};
            case varByte:
                return PutNumber(VarAsType(value, varByte).AsUInt64(), 1, order);
            case varShortInt:
                // A negative number is widened with its sign, and the low byte then holds its
                // two's complement: -2 is sent as FE. The other signed types work the same way.
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varShortInt).AsInt64()), 1,
                                 order);
            case varWord:
                return PutNumber(VarAsType(value, varWord).AsUInt64(), 2, order);
            case varSmallint:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varSmallint).AsInt64()), 2,
                                 order);
            // The value as a 64-bit integer, of which the low 32 bits go.
            case varLongWord:
                // A value beyond 32 bits is therefore cut, not refused: 4294967297 is sent as 1,
                // and -1 as FF FF FF FF.
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInt64).AsInt64()), 4, order);
            case varInteger:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInteger).AsInt64()), 4,
                                 order);
            case varUInt64:
                return PutNumber(VarAsType(value, varUInt64).AsUInt64(), 8, order);
            case varInt64:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInt64).AsInt64()), 8, order);
            case varSingle: {
                // Narrowed to float before the bits are taken; the bits of the double would not
                // fit the four bytes.
                const auto single = static_cast<float>(VarAsType(value, varSingle).AsDouble());
                return PutNumber(BitCast<std::uint32_t>(single), 4, order);
            }
            case varDouble:
                return PutNumber(BitCast<std::uint64_t>(VarAsType(value, varDouble).AsDouble()), 8, order);
            case varDate:
                return PutNumber(BitCast<std::uint64_t>(VarAsType(value, varDate).AsDateTime().Value()), 8,
                                 order);
            case varUnixTime: {
                std::uint32_t seconds;
                // A date is turned into seconds since 1970 and rounded to the nearest one. A tag
                // of another type is expected to hold such seconds already, so 60 is sent as 60.
                if (f.TagType == varDate || f.TagType == varUnixTime)
                    // The date-time is taken as UTC: no zone shift.
                    seconds = static_cast<std::uint32_t>(
                        std::llround(VarAsType(value, varDate).AsDateTime().ToUnix()));
                else
                    seconds = static_cast<std::uint32_t>(VarAsType(value, varLongWord).AsUInt64());
                return PutNumber(seconds, 4, order);
            }
            case varOleStr:
                return TextPayload(PayloadText(value, f), f.StringType);
            default:
                // An unknown type yields an empty payload, unlike a failed conversion, which
                // yields none.
                return TMQTTPayload{};
        }
    } catch (const std::exception&) {
        // The reason for the failure is not passed on; the caller learns only that there is
        // nothing to send.
        return std::nullopt;
    }
}

TMQTTPayloadRead ReadMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& f) {
    // Nothing to read: no number, no text, not even a Boolean's byte.
    if (payload.empty()) return RefusedPayload(MQTTInvalidPayloadLen, MQTTPayloadTexts::Empty);
    // Has to precede the switch, because GetNumber reads the full size without checking. Three
    // bytes for a varInteger are refused here, with 3 and 4 in the reason.
    if (const std::size_t size = MQTTFixedSize(f.DataType); size != 0 && payload.size() != size)
        return RefusedPayload(MQTTInvalidPayloadLen,
                              fmt::sprintf(MQTTPayloadTexts::WrongLength, payload.size(), size));
    const auto order = f.DataFormat;
    switch (f.DataType) {
        case varBoolean:
            // Accepts any length and is true if at least one byte is not zero: 00 00 is false, 00
            // 01 is true. The text "0" is the byte 30 and hence true.
            return PayloadValue(
                TVariant(std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0; })));
        case varByte:
            return PayloadValue(TVariant(static_cast<std::uint8_t>(GetNumber(payload, 1, order))));
        case varShortInt:
            // The cast gives the bits their sign: FE is -2 here but 254 as a varByte.
            return PayloadValue(TVariant(static_cast<std::int8_t>(GetNumber(payload, 1, order))));
        case varWord:
            return PayloadValue(TVariant(static_cast<std::uint16_t>(GetNumber(payload, 2, order))));
        case varSmallint:
            return PayloadValue(TVariant(static_cast<std::int16_t>(GetNumber(payload, 2, order))));
        case varLongWord:
            return PayloadValue(TVariant(static_cast<std::uint32_t>(GetNumber(payload, 4, order))));
        case varInteger:
            return PayloadValue(TVariant(static_cast<std::int32_t>(GetNumber(payload, 4, order))));
        case varUInt64:
            return PayloadValue(TVariant(GetNumber(payload, 8, order)));
        case varInt64:
            return PayloadValue(TVariant(static_cast<std::int64_t>(GetNumber(payload, 8, order))));
        case varSingle:
            return PayloadValue(
                TVariant(BitCast<float>(static_cast<std::uint32_t>(GetNumber(payload, 4, order)))));
        case varDouble:
            return PayloadValue(TVariant(BitCast<double>(GetNumber(payload, 8, order))));
        case varDate: {
            const double value = BitCast<double>(GetNumber(payload, 8, order));
            // Any eight bytes form some double, including ones that are no date at all, so the
            // number is checked before a TDateTime is made of it.
            if (!TDateTime::IsValidValue(value)) return RefusedPayload(MQTTInvalidDate, MQTTInvalidDate);
            return PayloadValue(TVariant(TDateTime(value)));
        }
        case varUnixTime:
            // The seconds are unsigned: FF FF FF FF is 4294967295, a date after 1970, and not one
            // second before it.
            return PayloadValue(
                TVariant(TDateTime::FromUnix(static_cast<double>(GetNumber(payload, 4, order)))));
        case varOleStr: {
            TMQTTPayloadRead read = TextFromPayload(payload, f.StringType);
            // Only a Boolean tag has its text converted here. For other tag types the text is
            // returned as it is, and a refusal from TextFromPayload passes through with its own
            // reason.
            if (read.IsValue() && f.TagType == varBoolean) {
                // "abc" must not switch a coil off: only a Boolean word is a value.
                try {
                    read.Value = VarAsType(read.Value, varBoolean);
                } catch (const EVariantError& e) {
                    // The converter's message becomes the reason, so a word that is no Boolean is
                    // refused like any other bad payload and no exception leaves the function.
                    return RefusedPayload(MQTTInvalidBoolean, e.Message());
                }
            }
            return read;
        }
        default:
            return RefusedPayload(MQTTInvalidDataType, fmt::sprintf(MQTTPayloadTexts::UnknownDataType,
                                                                    static_cast<int>(f.DataType)));
    }
}

TVariant GetValueFromMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& f) {
    TMQTTPayloadRead read = ReadMQTTPayload(payload, f);
    // The move is written out because a member of a local object would otherwise be copied on
    // return.
    if (read.IsValue()) return std::move(read.Value);
    // An invalid date keeps an exception type of its own; every other refusal throws the general
    // one. Both carry the error code, and the longer reason is dropped.
    if (std::string_view(read.Error) == MQTTInvalidDate) throw EConvertError(MQTTInvalidDate);
    throw Exception(read.Error);
}

std::string MQTTUtf8ToUtf16LE(std::string_view text) {
    return Utf8ToUtf16LE(text);
}

// More lenient than TextFromPayload: text after a zero is ignored instead of refused. The bytes 41
// 00 00 00 42 00 give "A", and a single odd byte at the end is skipped.
std::string MQTTUtf16LEToUtf8(std::span<const std::uint8_t> bytes) {
    // A zero code unit ends the text.
    std::size_t units = 0;
    while (units * 2 + 1 < bytes.size() && (bytes[units * 2] | bytes[units * 2 + 1]) != 0) ++units;
    return Utf16LEToUtf8(bytes.first(units * 2));
}

bool MQTTIsValidUtf8(std::string_view text) {
    return IsValidUtf8(text);
}

}  // namespace orvik
