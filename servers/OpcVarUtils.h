#pragma once
// The value part of a group item's change test: equality of two values and the percent deadband of
// analog items.
#include <cstdint>
#include <optional>

#include "com/ComVariants.h"
#include "foundation/Variants.h"
#include "servers/OpcUtils.h"

namespace orvik {

// Equal types and equal values. Arrays are equal only with the same element type and count, and
// then element by element (strings by text, other elements by their stored bits).
bool CompareVariant(const TVariant& a, const TVariant& b);

// What decides whether an analog value moved far enough.
struct TDeadbandSettings {
    const IEUInfo* EUInfo = nullptr;    // none: not analog
    bool ServerItemAnalog = false;      // numeric canonical type, not an array
    std::optional<float> ItemDeadband;  // the item's own; when set the group's is not consulted
    float GroupDeadband = 0;
};

// Whether value differs from cached. Analog items (EU type analog, numeric, cached value not Null)
// change when |cached - value| > |deadband / 100| * range, strictly and in extended precision, so
// an equal difference and NaN are no change. The range is high - low of the EU limits; with limits
// [0, 0] it is |cached|.
bool ValueChanged(const TVariant& cached, const TVariant& value, const TDeadbandSettings& deadband);

// The whole change test of a cache: quality, then time stamp, then the value.
bool CacheChanged(const TVariant& cachedValue, std::uint16_t cachedQuality, const FILETIME& cachedTime,
                  const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp,
                  const TDeadbandSettings& deadband);

}  // namespace orvik
