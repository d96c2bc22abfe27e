#pragma once
// The value record of the OPC UA layer and the native forms its value pointer points at.
#include <cstdint>
#include <cstring>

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

// A number in the native form of its type code, where a record's Value points; date-times are
// seconds since 1970 in I64. Texts are kept beside it as UTF-16.
union TUaNumber {
    std::uint8_t U8;
    std::int8_t I8;
    std::int16_t I16;
    std::uint16_t U16;
    std::int32_t I32;
    std::uint32_t U32;
    std::int64_t I64;
    std::uint64_t U64;
    float F32;
    double F64;
};

// The native value of type T where a record's Value points; copied, since the caller's pointer may
// not be aligned for T.
template <typename T>
T UaReadNative(const void* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace orvik
