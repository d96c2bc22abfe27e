#include "servers/OpcVarUtils.h"

#include <bit>
#include <cmath>

namespace orvik {

namespace {

// An array element as its memory holds it: floating-point elements by their bits (so a NaN equals
// itself and -0 differs from 0), every other element by its value.
bool SameElement(const TVariant& a, const TVariant& b) {
    if (a.Type() != b.Type()) return false;
    const auto* x = std::get_if<double>(&a.Storage());
    const auto* y = std::get_if<double>(&b.Storage());
    if (x && y) {
        if (a.Type() == varSingle)
            return std::bit_cast<std::uint32_t>(static_cast<float>(*x)) ==
                   std::bit_cast<std::uint32_t>(static_cast<float>(*y));
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
    }
    return CompareVariant(a, b);
}

// Elements 0 and 1 of the EU information; both 0 when it is not such an array.
void ReadLimits(const IEUInfo& eu, long double& low, long double& high) {
    low = high = 0;
    try {
        const TVariant info = eu.GetEUInfo();
        if (!info.IsArray()) return;
        const auto& items = info.ArrayItems();
        if (items.size() < 2) return;
        const double l = items[0].AsDouble();
        const double h = items[1].AsDouble();
        low = l;
        high = h;
    } catch (const Exception&) {
        low = high = 0;
    }
}

}  // namespace

bool CompareVariant(const TVariant& a, const TVariant& b) {
    if (a.Type() != b.Type()) return false;
    if (!a.IsArray()) return a == b;
    const auto& x = a.ArrayItems();
    const auto& y = b.ArrayItems();
    if (x.size() != y.size()) return false;
    const bool strings = (a.Type() & varTypeMask) == varOleStr;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (strings ? x[i].AsString() != y[i].AsString() : !SameElement(x[i], y[i])) return false;
    }
    return true;
}

bool ValueChanged(const TVariant& cached, const TVariant& value, const TDeadbandSettings& deadband) {
    const bool analog =
        deadband.EUInfo && deadband.ServerItemAnalog && deadband.EUInfo->GetEUType() == 1 && !cached.IsNull();
    if (!analog) return !CompareVariant(cached, value);

    long double difference = 0;
    long double range = 0;
    try {
        long double low = 0, high = 0;
        ReadLimits(*deadband.EUInfo, low, high);
        // Limits [0, 0] make the deadband a share of the cached value; its magnitude, so that a
        // negative value does not turn the threshold negative and every value, an equal one
        // included, into a change reported to the client.
        range = (low == 0 && high == 0) ? std::fabs(static_cast<long double>(cached.AsDouble())) : high - low;
        difference = std::fabs(static_cast<long double>((cached - value).AsDouble()));
    } catch (const Exception&) {
        // A value that is no number (empty after a failed read, say) is compared as it stands.
        return !CompareVariant(cached, value);
    }
    const float percent = deadband.ItemDeadband ? *deadband.ItemDeadband : deadband.GroupDeadband;
    const long double threshold = std::fabs(static_cast<long double>(percent) / 100.0L) * range;
    return difference > threshold;
}

bool CacheChanged(const TVariant& cachedValue, std::uint16_t cachedQuality, const FILETIME& cachedTime,
                  const TVariant& value, std::uint16_t quality, const FILETIME& timeStamp,
                  const TDeadbandSettings& deadband) {
    if (quality != cachedQuality) return true;
    if (timeStamp.dwLowDateTime != cachedTime.dwLowDateTime ||
        timeStamp.dwHighDateTime != cachedTime.dwHighDateTime)
        return true;
    return ValueChanged(cachedValue, value, deadband);
}

}  // namespace orvik
