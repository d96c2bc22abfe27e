#pragma once
// The VARIANT side of the layer: the value type is the VARIANT, VariantChangeType converts under
// the OLE rules (decimal point ".", dates in days since 30.12.1899, true = -1), plus FILETIME
// helpers and the locale ids clients see.
#include <cstdint>

#include "com/ComTypes.h"
#include "foundation/Variants.h"

namespace orvik {

using VARTYPE = std::uint16_t;
using VARIANT = TVariant;

inline constexpr VARTYPE VT_EMPTY = varEmpty;
inline constexpr VARTYPE VT_NULL = varNull;
inline constexpr VARTYPE VT_I2 = varSmallint;
inline constexpr VARTYPE VT_I4 = varInteger;
inline constexpr VARTYPE VT_R4 = varSingle;
inline constexpr VARTYPE VT_R8 = varDouble;
inline constexpr VARTYPE VT_CY = varCurrency;
inline constexpr VARTYPE VT_DATE = varDate;
inline constexpr VARTYPE VT_BSTR = varOleStr;
inline constexpr VARTYPE VT_BOOL = varBoolean;
inline constexpr VARTYPE VT_VARIANT = varVariant;
inline constexpr VARTYPE VT_I1 = varShortInt;
inline constexpr VARTYPE VT_UI1 = varByte;
inline constexpr VARTYPE VT_UI2 = varWord;
inline constexpr VARTYPE VT_UI4 = varLongWord;
inline constexpr VARTYPE VT_I8 = varInt64;
inline constexpr VARTYPE VT_UI8 = varUInt64;
inline constexpr VARTYPE VT_INT = varInt;
inline constexpr VARTYPE VT_UINT = varUInt;
inline constexpr VARTYPE VT_ARRAY = varArray;

// Converts source to type into *dest (left as it was on failure). The flags are those of the
// original; every caller passes 0, and the rules are the same for any value. VT_INT and VT_UINT are
// 32-bit values that keep their own codes. An array (VT_ARRAY | element) converts element by
// element. E_INVALIDARG for a null dest, DISP_E_OVERFLOW for a value outside the target's range,
// DISP_E_TYPEMISMATCH for bad text or a pair with no conversion.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& source, std::uint16_t flags, VARTYPE type);

// 100-nanosecond intervals since 1.1.1601 UTC, in two halves.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
};
std::uint64_t FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(std::uint64_t value);
// Days since 30.12.1899 in UTC, both ways (a time before 1601 gives the zero FILETIME).
double FileTimeToUtcDateTime(const FILETIME& ft);
FILETIME UtcDateTimeToFileTime(double days);
// The current UTC time.
FILETIME CoFileTimeNow();

using LCID = std::uint32_t;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 2048;
inline constexpr LCID LCID_RUSSIAN = 1049;
inline constexpr LCID LCID_ENGLISH_US = 1033;
// From LANG: Russian (a value starting "ru") gives 1049, anything else 1033.
LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();

}  // namespace orvik
