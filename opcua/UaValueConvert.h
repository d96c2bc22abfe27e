#pragma once
// Tag values and the OPC UA value record, both ways: a tag's value, quality and time as the record
// of its node's push, and a record's value (a client's write, a foreign server's change) as a
// variant.
#include <cstdint>
#include <string>

#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"
#include "opcua/OPCUAValue.h"

namespace orvik {

// The record of one node's push. Its value points into this object, so the record is good while
// the object lives; not copied for that reason.
class TUaPushValue {
public:
    TUaPushValue() = default;
    TUaPushValue(const TUaPushValue&) = delete;
    TUaPushValue& operator=(const TUaPushValue&) = delete;

    // The value coded as the native form of type (the tag's type, Double for a scaled tag), the
    // quality as a status and the time as milliseconds since 1970 UTC (0 before 1970). A Null value,
    // or one that does not convert, leaves the record without a value. False when type has no
    // coding: the status then goes alone.
    bool Set(std::uint32_t handle, const TVariant& value, TVarType type, std::uint16_t quality,
             TDateTime time);
    const TItemValue& Record() const { return FRecord; }

private:
    TItemValue FRecord;
    TUaNumber FNumber{};
    std::u16string FText;
};

// A written value (or a client-side value record with the value pointer and type code at the same
// places) as a variant: Null without a value, for an unknown code or when reading fails.
TVariant GetValueFromOPCUAItemValue(const TItemValue& record);

}  // namespace orvik
