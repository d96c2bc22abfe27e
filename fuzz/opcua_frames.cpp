// The OPC UA helper's channel: the byte stream from the helper cut into frames in any chunking, the
// JSON messages decoded into native values for every type code, and the binary batches sent to the
// helper, read back by their documented layout (what the helper's reader relies on).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Exceptions.h"
#include "fuzz/FuzzSupport.h"
#include "opcua/NodeLib.h"
#include "opcua/UaBatchFrame.h"
#include "opcua/UaHelperChannel.h"

using namespace orvik;
using namespace orvik::uahelper;

namespace {

constexpr std::uint32_t kTypes[] = {uaBoolean,  uaSByte,    uaByte,          uaInt16, uaUInt16, uaInt32,
                                    uaUInt32,   uaInt64,    uaUInt64,        uaFloat, uaDouble, uaString,
                                    uaDateTime, uaUnixTime, uaLocalizedText, 13,      0xFFu};

void Check(bool condition) {
    if (!condition) std::abort();
}

// Every type code against a JSON value; what decodes must code back into JSON.
void DecodeAll(const nlohmann::json& value) {
    for (const std::uint32_t type : kTypes) {
        TNativeValue native;
        if (native.Decode(type, value)) (void)EncodeValue(type, native.Pointer());
    }
}

void ReadStream(fuzz::TFuzzInput& in) {
    TFrameReader reader;
    while (in.RestSize() > 0) {
        const std::size_t chunk = std::min<std::size_t>(1 + in.Byte() % 64, in.RestSize());
        const char* at = reinterpret_cast<const char*>(in.Rest());
        for (std::size_t i = 0; i < chunk; ++i) in.Byte();
        try {
            reader.Feed(at, chunk);
        } catch (const Exception&) {
            return;  // a broken peer: the link kills the helper
        }
        nlohmann::json message;
        while (reader.Next(message)) {
            DecodeAll(message);
            if (message.is_object() || message.is_array())
                for (const auto& item : message) {
                    DecodeAll(item);
                    if (item.is_array())
                        for (const auto& inner : item) DecodeAll(inner);
                }
        }
    }
}

// Reads a frame by the layout of UaBatchFrame.h; aborts where it does not hold.
struct TLayoutReader {
    const std::string& Bytes;
    std::size_t At = 0;
    std::uint64_t Take(std::size_t n) {
        Check(At + n <= Bytes.size());
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::uint64_t{static_cast<std::uint8_t>(Bytes[At + i])} << (8 * i);
        At += n;
        return v;
    }
    void Text() {
        At += Take(4);
        Check(At <= Bytes.size());
    }
    void Value() {
        const auto type = static_cast<std::uint32_t>(Take(1));
        switch (type) {
            case NoValue:
                break;
            case uaBoolean:
                Check(Take(1) <= 1);
                break;
            case uaSByte:
            case uaByte:
                Take(1);
                break;
            case uaInt16:
            case uaUInt16:
                Take(2);
                break;
            case uaInt32:
            case uaUInt32:
            case uaFloat:
                Take(4);
                break;
            case uaString:
            case uaLocalizedText:
                Text();
                break;
            case uaInt64:
            case uaUInt64:
            case uaDouble:
            case uaDateTime:
            case uaUnixTime:
                Take(8);
                break;
            default:
                Check(false);
        }
    }
};

void BuildBatch(fuzz::TFuzzInput& in) {
    const bool nodes = in.Byte() & 1;
    TBatchFrame frame(nodes ? FrameNodes : FrameValues);
    std::vector<std::u16string> texts;
    while (in.RestSize() > 0) {
        const std::uint32_t type = kTypes[in.Byte() % std::size(kTypes)];
        // A UTF-16 text of any code units, lone surrogates included, ended by a zero unit.
        std::u16string text;
        for (std::size_t n = in.Byte() % 16; n > 0; --n) {
            const char16_t unit = in.Word();
            if (unit != 0) text += unit;
        }
        std::uint8_t raw[8];
        for (auto& b : raw) b = in.Byte();
        if (nodes) {
            const std::string name = UaUtf16ToUtf8(text.c_str());
            frame.AddNode({in.Word(), in.Word(), type, in.Byte(), (in.Byte() & 1) != 0, name, name, ""});
            continue;
        }
        const void* value = type == uaString || type == uaLocalizedText
                                ? static_cast<const void*>(text.c_str())
                            : (raw[0] & 0x80) != 0 ? nullptr
                                                   : raw;
        std::string coded;
        if (!AppendBinaryValue(coded, type, value)) {
            Check(coded.empty());
            continue;
        }
        (void)EncodeValue(type, value);
        frame.AddValue(in.Word(), in.Word(), in.Word(), coded);
    }
    TLayoutReader r{frame.Bytes()};
    Check(r.Take(4) == frame.Bytes().size() - 4);
    Check(r.Take(1) == (nodes ? FrameNodes : FrameValues));
    const std::uint64_t count = r.Take(4);
    Check(count == frame.Count());
    for (std::uint64_t i = 0; i < count; ++i) {
        r.Take(8);  // handle, status or id
        if (nodes) {
            r.Take(3);
            r.Text();
            r.Text();
            r.Text();
        } else {
            r.Take(8);
            r.Value();
        }
    }
    Check(r.At == frame.Bytes().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRoot();
    fuzz::TFuzzInput in(data, size);
    if (in.Byte() & 1)
        BuildBatch(in);
    else
        ReadStream(in);
    return 0;
}
