#pragma once
// Batches for the helper: node definitions and value changes in a compact binary frame that the
// helper reads with plain buffer reads and applies in one loop, instead of one JSON text per change.
// Pure functions over bytes, no I/O.
//
// A frame travels in the channel's envelope (4-byte little-endian length, then the body). A JSON body
// starts with '{'; a binary body starts with its kind byte, which is also the layout's version (a
// changed layout gets a new kind). Numbers are little-endian; a text is a u32 byte count and UTF-8.
//
//   body = kind:u8 count:u32 record * count
//   kind 0x01, values: handle:u32 status:u32 time:f64 type:u8 value
//       time: when the device gave the value, milliseconds since 1970 UTC; 0 when not known
//       type: the node's type code (NodeLib.h), or 0xFF for none: the node keeps its value, the
//             status and the time still apply
//       value by type code: Boolean (0 or 1), SByte, Byte: 1 byte; Int16, UInt16: 2; Int32, UInt32,
//             Float: 4; Int64, UInt64, Double: 8; DateTime and Unix time: i64 seconds since 1970;
//             String and LocalizedText: a text; none: nothing
//   kind 0x02, nodes: handle:u32 id:u32 type:u8 access:u8 flags:u8 name:text path:text desc:text
//       flags: bit 0 update without changes
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::uahelper {

inline constexpr std::uint8_t FrameValues = 0x01;
inline constexpr std::uint8_t FrameNodes = 0x02;
inline constexpr std::uint8_t NoValue = 0xFF;

// Appends the type byte and the value (coded by the type code, as UpdateTagValue is given it; nil:
// NoValue alone). False, with nothing appended, for an unknown type code.
bool AppendBinaryValue(std::string& out, std::uint32_t type, const void* value);

struct TNodeDefinition {
    std::uint32_t Handle = 0;
    std::uint32_t Id = 0;
    std::uint32_t Type = 0;
    std::uint8_t Access = 1;
    bool UpdateWithoutChanges = false;
    std::string_view Name, Path, Description;
};

// One frame being filled; its header is kept current, so Bytes() is a whole frame at any time.
class TBatchFrame {
public:
    explicit TBatchFrame(std::uint8_t kind);
    // value: what AppendBinaryValue gave; empty is taken as NoValue.
    void AddValue(std::uint32_t handle, std::uint32_t status, std::uint64_t time, std::string_view value);
    void AddNode(const TNodeDefinition& node);
    void Reserve(std::size_t bytes) { FBytes.reserve(bytes); }
    std::uint32_t Count() const { return FCount; }
    std::size_t Size() const { return FBytes.size(); }
    // The frame with its envelope.
    const std::string& Bytes() const { return FBytes; }

private:
    // Counts the record that starts at recordStart and updates the header.
    void Finish(std::size_t recordStart);

    std::string FBytes;
    std::uint32_t FCount = 0;
};

}  // namespace orvik::uahelper
