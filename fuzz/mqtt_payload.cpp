// Received MQTT payloads of every data type, byte order and text encoding, read into a value and,
// when one comes out, published back.
#include <array>

#include "foundation/Exceptions.h"
#include "fuzz/FuzzSupport.h"
#include "servers/MQTTPayload.h"

using namespace orvik;

namespace {
// The data types a tag's MQTT settings may name, and one the payloads do not know.
constexpr std::array<TVarType, 15> kTypes = {varBoolean,  varByte,    varShortInt, varWord,   varSmallint,
                                             varLongWord, varInteger, varUInt64,   varInt64,  varSingle,
                                             varDouble,   varDate,    varUnixTime, varOleStr, varEmpty};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRoot();
    fuzz::TFuzzInput in(data, size);
    TMQTTPayloadFormat format;
    format.DataType = kTypes[in.Byte() % kTypes.size()];
    format.DataFormat = static_cast<TMQTTDataFormat>(in.Byte() % 3);
    format.StringType = static_cast<TStringType>(in.Byte() % 3);
    format.Points = in.Byte();
    format.TagType = kTypes[in.Byte() % kTypes.size()];
    TVariant value;
    try {
        value = GetValueFromMQTTPayload(std::span<const std::uint8_t>(in.Rest(), in.RestSize()), format);
    } catch (const Exception&) {
        return 0;
    }
    try {
        (void)MakeMQTTPayload(value, format);
    } catch (const Exception&) {
        // A value that does not convert to the tag's type is refused, never a crash.
    }
    return 0;
}
