/*
 * Packs values and node definitions into the binary frames sent to the helper. A caller codes a
 * value with AppendBinaryValue and hands the resulting bytes to AddValue, while AddNode writes its
 * fields and texts itself. Both append a record to the end of the buffer and leave the verdict to
 * Finish, which either raises the count and the length or cuts the record off and throws.
 */
#include "opcua/UaBatchFrame.h"

#include <bit>
#include <cstring>

#include "foundation/Exceptions.h"
#include "opcua/NodeLib.h"
#include "opcua/UaHelperChannel.h"

namespace orvik::uahelper {

namespace {

constexpr std::size_t HeaderSize = 4 + 1 + 4;  // envelope length, kind, count

// T alone sets the width on the wire, so callers cast first: a std::size_t passed as it is would
// take 8 bytes where the layout has 4.
template <typename T>
void Put(std::string& out, T v) {
    static_assert(std::endian::native == std::endian::little, "the frame is little-endian");
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

// Overwrites in place and never grows the string; pos plus the size of v must lie within it.
template <typename T>
void PutAt(std::string& out, std::size_t pos, T v) {
    std::memcpy(out.data() + pos, &v, sizeof v);
}

// Copies the value's bytes as they are: the native layout is the frame's.
void PutRaw(std::string& out, const void* value, std::size_t size) {
    out.append(static_cast<const char*>(value), size);
}

// A text too long for a frame is caught by the frame's size check.
void PutText(std::string& out, std::string_view text) {
    Put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

}  // namespace

bool AppendBinaryValue(std::string& out, std::uint32_t type, const void* value) {
    // This check must precede the one-byte cast below, which would turn 0x200B into 0x0B, the code
    // of uaString.
    if (!IsUaTypeCode(type)) return false;
    if (!value) {
        out += static_cast<char>(NoValue);
        return true;
    }
    out += static_cast<char>(type);
    switch (type) {
        case uaBoolean: {
            std::uint8_t b;
            std::memcpy(&b, value, 1);
            out += static_cast<char>(b != 0 ? 1 : 0);
            break;
        }
        case uaSByte:
        case uaByte:
            PutRaw(out, value, 1);
            break;
        case uaInt16:
        case uaUInt16:
            PutRaw(out, value, 2);
            break;
        case uaInt32:
        case uaUInt32:
        case uaFloat:
            PutRaw(out, value, 4);
            break;
        case uaString:
        case uaLocalizedText:
            PutText(out, UaUtf16ToUtf8(static_cast<const char16_t*>(value)));
            break;
        // A new type code with a narrower value needs its own case, or 8 bytes are read from it
        // here.
        default:  // the 8-byte ones: Int64, UInt64, Double, DateTime, Unix time
            PutRaw(out, value, 8);
            break;
    }
    return true;
}

TBatchFrame::TBatchFrame(std::uint8_t kind) {
    FBytes.assign(HeaderSize, '\0');
    FBytes[4] = static_cast<char>(kind);
    PutAt(FBytes, 0, static_cast<std::uint32_t>(HeaderSize - 4));
}

void TBatchFrame::AddValue(std::uint32_t handle, std::uint32_t status, std::uint64_t time,
                           std::string_view value) {
    const std::size_t start = FBytes.size();
    Put(FBytes, handle);
    Put(FBytes, status);
    // A double holds whole milliseconds exactly up to 2^53.
    Put(FBytes, static_cast<double>(time));
    if (value.empty())
        FBytes += static_cast<char>(NoValue);
    else
        FBytes.append(value);
    Finish(start);
}

void TBatchFrame::AddNode(const TNodeDefinition& node) {
    const std::size_t start = FBytes.size();
    Put(FBytes, node.Handle);
    Put(FBytes, node.Id);
    FBytes += static_cast<char>(node.Type);
    FBytes += static_cast<char>(node.Access);
    FBytes += static_cast<char>(node.UpdateWithoutChanges ? 1 : 0);
    PutText(FBytes, node.Name);
    PutText(FBytes, node.Path);
    PutText(FBytes, node.Description);
    Finish(start);
}

void TBatchFrame::Finish(std::size_t recordStart) {
    // A record that does not fit leaves the frame as it was.
    if (FBytes.size() - 4 > MaxFrameSize) {
        // Count and length are still those of the earlier records, so cutting the bytes is enough
        // and the frame stays usable.
        FBytes.resize(recordStart);
        throw Exception(UaLibTexts::MessageTooLarge);
    }
    ++FCount;
    PutAt(FBytes, 0, static_cast<std::uint32_t>(FBytes.size() - 4));
    PutAt(FBytes, 5, FCount);
}

}  // namespace orvik::uahelper
