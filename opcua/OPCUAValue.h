#pragma once
// The value record of the OPC UA layer. It lives in core, not in opcua, because tags build
// it for the OPC UA push hook and core must not include the layers above it.
#include <cstdint>

namespace orvik {

// The value record handed to the OPC UA layer for one node; Value points at the native value (or
// UTF-16 text) and lives only for the call.
struct TItemValue {
    std::uint32_t Tag = 0;
    const void* Value = nullptr;
    std::uint64_t Timestamp = 0;
    std::uint32_t DataType = 0;
    std::uint32_t Status = 0;
};

}  // namespace orvik
