/*
 * Turns the messages and values of the helper's channel into bytes and back. An outgoing JSON
 * message is written as text behind its length; incoming bytes are collected by Feed, cut into
 * whole messages and queued for Next, so it does not matter in what pieces they arrive. Inside a
 * message, EncodeValue and TNativeValue::Decode convert between native memory and JSON, guided by
 * a type code that must match the memory it describes.
 */
#include "opcua/UaHelperChannel.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "opcua/NodeLib.h"
#include "opcua/NodeLibTexts.h"

namespace orvik {

std::u16string UaUtf8ToUtf16(const std::string& text) {
    return Utf8ToUtf16(text);
}

std::string UaUtf16ToUtf8(const char16_t* text) {
    return text ? Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

// The codes up to uaDateTime form an unbroken range; the other two stand apart, so a code between
// them such as 13 is refused.
bool IsUaTypeCode(std::uint32_t code) {
    return code <= uaDateTime || code == uaLocalizedText || code == uaUnixTime;
}

}  // namespace orvik

namespace orvik::uahelper {

// Invalid UTF-8 in a text is replaced instead of making dump throw, so one bad string does not
// lose the whole message.
std::string EncodeFrame(const nlohmann::json& message) {
    return EncodeFrameText(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The length goes first as four bytes, lowest first: a body of 300 bytes (0x12C) starts with 2C 01
// 00 00. The size is checked before it is narrowed to 32 bits.
std::string EncodeFrameText(const std::string& body) {
    if (body.size() > MaxFrameSize) throw Exception(UaLibTexts::MessageTooLarge);
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return frame + body;
}

// Takes any number of bytes: an incomplete frame stays in the buffer until a later call completes
// it. An exception skips the erase at the end, so a reader that has thrown must not be fed again.
void TFrameReader::Feed(const char* data, std::size_t size) {
    FBuffer.append(data, size);
    std::size_t pos = 0;
    while (FBuffer.size() - pos >= 4) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= std::uint32_t(static_cast<unsigned char>(FBuffer[pos + i])) << (8 * i);
        // Checked before waiting for the body, or a corrupt length would keep the reader
        // collecting up to 4 GB.
        if (length > MaxFrameSize) throw Exception::Fmt(UaLibTexts::FrameLengthWrong, length);
        if (FBuffer.size() - pos - 4 < length) break;
        auto parsed = nlohmann::json::parse(FBuffer.begin() + pos + 4, FBuffer.begin() + pos + 4 + length,
                                            nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) throw Exception(UaLibTexts::FrameUnreadable);
        FReady.push_back(std::move(parsed));
        pos += 4 + length;
    }
    // Erased once after the loop, so the remaining bytes move only once however many frames were
    // read.
    FBuffer.erase(0, pos);
    // A large frame (a client's long text) leaves its room behind: given back once it is read, so
    // the process returns to its size.
    if (FBuffer.empty() && FBuffer.capacity() > RetainedBufferSize) std::string().swap(FBuffer);
}

// Gives the oldest message first; when there is none, message is left as it was.
bool TFrameReader::Next(nlohmann::json& message) {
    if (FReady.empty()) return false;
    message = std::move(FReady.front());
    FReady.pop_front();
    return true;
}

namespace {

// JSON has no numbers for these values, so they travel as the names that FloatingFrom recognises.
nlohmann::json EncodeFloating(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return v;
}

// Takes a JSON integer or a decimal text that must be used up entirely: "12a" fails, and so does
// the number 2.0. The output counts only when the result is true.
template <typename T>
bool IntegerFrom(const nlohmann::json& v, T& out) {
    if (v.is_number_integer()) {
        if constexpr (std::is_signed_v<T>) {
            // Compared as unsigned, because a number above the signed 64-bit range would turn
            // negative if read as signed. For an 8-bit target, 200 exceeds 127 and is refused.
            if (v.is_number_unsigned()) {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
                out = static_cast<T>(u);
                return true;
            }
            const auto s = v.get<std::int64_t>();
            if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(s);
        } else {
            if (!v.is_number_unsigned()) return false;
            const auto u = v.get<std::uint64_t>();
            if (u > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(u);
        }
        return true;
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && p == s.data() + s.size();
    }
    return false;
}

bool FloatingFrom(const nlohmann::json& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN")
        out = std::numeric_limits<double>::quiet_NaN();
    else if (s == "Infinity")
        out = std::numeric_limits<double>::infinity();
    else if (s == "-Infinity")
        out = -std::numeric_limits<double>::infinity();
    else
        return false;
    return true;
}

}  // namespace

nlohmann::json EncodeValue(std::uint32_t type, const void* value) {
    if (!value) return nullptr;
    switch (type) {
        case uaBoolean:
            return UaReadNative<std::uint8_t>(value) != 0;
        case uaSByte:
            return UaReadNative<std::int8_t>(value);
        case uaByte:
            return UaReadNative<std::uint8_t>(value);
        case uaInt16:
            return UaReadNative<std::int16_t>(value);
        case uaUInt16:
            return UaReadNative<std::uint16_t>(value);
        case uaInt32:
            return UaReadNative<std::int32_t>(value);
        case uaUInt32:
            return UaReadNative<std::uint32_t>(value);
        // Sent as text because JavaScript numbers are exact only up to 2^53: 9007199254740993
        // would arrive as 9007199254740992.
        case uaInt64:
            return std::to_string(UaReadNative<std::int64_t>(value));
        case uaUInt64:
            return std::to_string(UaReadNative<std::uint64_t>(value));
        case uaFloat:
            return EncodeFloating(UaReadNative<float>(value));
        case uaDouble:
            return EncodeFloating(UaReadNative<double>(value));
        case uaString:
        case uaLocalizedText:
            return UaUtf16ToUtf8(static_cast<const char16_t*>(value));
        case uaDateTime:
        case uaUnixTime:
            return UaReadNative<std::int64_t>(value);
        default:
            return nullptr;
    }
}

// The value flag is cleared first and set only on success, so after a failed decode Pointer gives
// null and not the previous value.
bool TNativeValue::Decode(std::uint32_t type, const nlohmann::json& v) {
    FType = type;
    FHasValue = false;
    bool ok = false;
    switch (type) {
        case uaBoolean:
            if (v.is_boolean()) {
                FNumber.U8 = v.get<bool>() ? 1 : 0;
                ok = true;
            }
            break;
        case uaSByte:
            ok = IntegerFrom(v, FNumber.I8);
            break;
        case uaByte:
            ok = IntegerFrom(v, FNumber.U8);
            break;
        case uaInt16:
            ok = IntegerFrom(v, FNumber.I16);
            break;
        case uaUInt16:
            ok = IntegerFrom(v, FNumber.U16);
            break;
        case uaInt32:
            ok = IntegerFrom(v, FNumber.I32);
            break;
        case uaUInt32:
            ok = IntegerFrom(v, FNumber.U32);
            break;
        case uaInt64:
            ok = IntegerFrom(v, FNumber.I64);
            break;
        case uaUInt64:
            ok = IntegerFrom(v, FNumber.U64);
            break;
        case uaDateTime:
        case uaUnixTime:
            ok = IntegerFrom(v, FNumber.I64);
            break;
        case uaFloat: {
            double d = 0;
            ok = FloatingFrom(v, d);
            if (ok) FNumber.F32 = static_cast<float>(d);
            break;
        }
        case uaDouble:
            ok = FloatingFrom(v, FNumber.F64);
            break;
        case uaString:
        case uaLocalizedText:
            if (v.is_string()) {
                FText = UaUtf8ToUtf16(v.get<std::string>());
                ok = true;
            }
            break;
        default:
            break;
    }
    FHasValue = ok;
    return ok;
}

// The pointer leads into this object, so it holds only until the next Decode or the object's end.
// All numeric codes share one address, and the reader must use the width that belongs to the type
// code.
const void* TNativeValue::Pointer() const {
    if (!FHasValue) return nullptr;
    if (FType == uaString || FType == uaLocalizedText) return FText.c_str();
    return &FNumber;
}

}  // namespace orvik::uahelper
