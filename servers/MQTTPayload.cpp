#include "servers/MQTTPayload.h"

#include <algorithm>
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
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    if (format == TMQTTDataFormat::mqttdfMSB) std::reverse(out.begin(), out.end());
    return out;
}

std::uint64_t GetNumber(std::span<const std::uint8_t> payload, std::size_t size, TMQTTDataFormat format) {
    if (payload.size() != size) throw Exception(MQTTInvalidPayloadLen);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = format == TMQTTDataFormat::mqttdfMSB ? size - 1 - i : i;
        bits |= static_cast<std::uint64_t>(payload[at]) << (8 * i);
    }
    return bits;
}

template <typename To, typename From>
To BitCast(From from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof(to));
    return to;
}

std::string PayloadText(const TVariant& value, const TMQTTPayloadFormat& f) {
    if (f.TagType == varSingle || f.TagType == varDouble)
        return fmt::sprintf("%.*f", static_cast<int>(f.Points), VarAsType(value, varDouble).AsDouble());
    return VarToStr(value);
}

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

std::string TextFromPayload(std::span<const std::uint8_t> payload, TStringType type) {
    switch (type) {
        case TStringType::stASCII: {
            const auto end = std::find(payload.begin(), payload.end(), 0);
            return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(payload.data()),
                                               static_cast<std::size_t>(end - payload.begin())));
        }
        case TStringType::stUnicode:
            return MQTTUtf16LEToUtf8(payload);
        case TStringType::stUTF8: {
            const auto end = std::find(payload.begin(), payload.end(), 0);
            std::string text(payload.begin(), end);
            // Tag values are UTF-8 everywhere inside; a broken text is refused here.
            if (!MQTTIsValidUtf8(text)) throw Exception(MQTTInvalidUtf8);
            return text;
        }
    }
    return {};
}

}  // namespace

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
    if (value.IsNull() || value.IsEmpty()) return std::nullopt;
    const auto order = f.DataFormat;
    try {
        switch (f.DataType) {
            case varBoolean:
                return TMQTTPayload{static_cast<std::uint8_t>(VarAsType(value, varBoolean).AsBool() ? 1 : 0)};
            case varByte:
                return PutNumber(VarAsType(value, varByte).AsUInt64(), 1, order);
            case varShortInt:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varShortInt).AsInt64()), 1,
                                 order);
            case varWord:
                return PutNumber(VarAsType(value, varWord).AsUInt64(), 2, order);
            case varSmallint:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varSmallint).AsInt64()), 2,
                                 order);
            // The value as a 64-bit integer, of which the low 32 bits go.
            case varLongWord:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInt64).AsInt64()), 4, order);
            case varInteger:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInteger).AsInt64()), 4,
                                 order);
            case varUInt64:
                return PutNumber(VarAsType(value, varUInt64).AsUInt64(), 8, order);
            case varInt64:
                return PutNumber(static_cast<std::uint64_t>(VarAsType(value, varInt64).AsInt64()), 8, order);
            case varSingle: {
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
                return TMQTTPayload{};
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TVariant GetValueFromMQTTPayload(std::span<const std::uint8_t> payload, const TMQTTPayloadFormat& f) {
    const auto order = f.DataFormat;
    switch (f.DataType) {
        case varBoolean:
            return TVariant(
                std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0; }));
        case varByte:
            return TVariant(static_cast<std::uint8_t>(GetNumber(payload, 1, order)));
        case varShortInt:
            return TVariant(static_cast<std::int8_t>(GetNumber(payload, 1, order)));
        case varWord:
            return TVariant(static_cast<std::uint16_t>(GetNumber(payload, 2, order)));
        case varSmallint:
            return TVariant(static_cast<std::int16_t>(GetNumber(payload, 2, order)));
        case varLongWord:
            return TVariant(static_cast<std::uint32_t>(GetNumber(payload, 4, order)));
        case varInteger:
            return TVariant(static_cast<std::int32_t>(GetNumber(payload, 4, order)));
        case varUInt64:
            return TVariant(GetNumber(payload, 8, order));
        case varInt64:
            return TVariant(static_cast<std::int64_t>(GetNumber(payload, 8, order)));
        case varSingle:
            return TVariant(BitCast<float>(static_cast<std::uint32_t>(GetNumber(payload, 4, order))));
        case varDouble:
            return TVariant(BitCast<double>(GetNumber(payload, 8, order)));
        case varDate: {
            const double value = BitCast<double>(GetNumber(payload, 8, order));
            if (!TDateTime::IsValidValue(value)) throw EConvertError(MQTTInvalidDate);
            return TVariant(TDateTime(value));
        }
        case varUnixTime:
            return TVariant(TDateTime::FromUnix(static_cast<double>(GetNumber(payload, 4, order))));
        case varOleStr: {
            std::string text = TextFromPayload(payload, f.StringType);
            if (f.TagType == varBoolean) return TVariant(MQTTTextToBool(text));
            return TVariant(std::move(text));
        }
        default:
            throw Exception(MQTTInvalidDataType);
    }
}

bool MQTTTextToBool(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    const char32_t first = NextUtf8CodePoint(text, pos);
    // "Д"/"д" stand for "да" beside the Latin forms.
    return first == U'1' || first == U'T' || first == U't' || first == U'Y' || first == U'y' ||
           first == U'Д' || first == U'д';
}

std::string MQTTUtf8ToUtf16LE(std::string_view text) {
    return Utf8ToUtf16LE(text);
}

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
