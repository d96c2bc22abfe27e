#pragma once
// What travels between the OPC UA library and its helper process: frames of a 4-byte little-endian
// length followed by UTF-8 JSON, and node values in their JSON form (client writes). Node definitions
// and value changes go to the helper in binary batches instead (UaBatchFrame.h). Pure functions, no
// I/O.
#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "opcua/OPCUAValue.h"

namespace orvik::uahelper {

// A frame larger than this is a broken peer, not a message.
inline constexpr std::uint32_t MaxFrameSize = 64u * 1024 * 1024;

std::string EncodeFrame(const nlohmann::json& message);
// The same for a body already serialised as JSON text.
std::string EncodeFrameText(const std::string& body);

// The room a frame reader keeps between frames; beyond it a read frame's room is given back.
inline constexpr std::size_t RetainedBufferSize = 1u << 20;

// Collects bytes as they come and hands out whole messages. Feed raises Exception on an oversized
// frame or a body that is not JSON; the reader is useless after that.
class TFrameReader {
public:
    void Feed(const char* data, std::size_t size);
    bool Next(nlohmann::json& message);

private:
    std::string FBuffer;
    std::deque<nlohmann::json> FReady;
};

// A value coded by its type code (what UpdateTagValue is given) in its JSON form: numbers up to 32
// bits and floating ones as numbers (non-finite ones as "NaN", "Infinity", "-Infinity"), 64-bit
// integers as decimal texts, texts as UTF-8, date-times as seconds since 1970. Null for nil or an
// unknown code.
nlohmann::json EncodeValue(std::uint32_t type, const void* value);

// A value from the helper decoded into native form; Pointer() is what a write record points at.
class TNativeValue {
public:
    // False (and no value) when the JSON does not fit the type code.
    bool Decode(std::uint32_t type, const nlohmann::json& value);
    const void* Pointer() const;

private:
    std::uint32_t FType = 0;
    bool FHasValue = false;
    TUaNumber FNumber{};
    std::u16string FText;
};

}  // namespace orvik::uahelper
