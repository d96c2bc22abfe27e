/*
 * Turns variant conversion exceptions into HRESULTs, converts between FILETIME and day-count
 * dates, and picks a locale id from the environment. The time functions meet in one 64-bit tick
 * count, which is split into or joined from the two FILETIME halves.
 */
#include "com/ComVariants.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string_view>

namespace orvik {

// VarAsType finishes before the assignment starts, so a conversion that throws leaves *dest alone.
// Exceptions other than those listed pass on to the caller.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& source, std::uint16_t /*flags*/, VARTYPE type) {
    if (!dest) return E_INVALIDARG;
    try {
        *dest = VarAsType(source, type);
        return S_OK;
    } catch (const EVariantOverflowError&) {
        return DISP_E_OVERFLOW;
    } catch (const EVariantError&) {
        return DISP_E_TYPEMISMATCH;
    } catch (const EConvertError&) {
        return DISP_E_TYPEMISMATCH;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {
constexpr double TicksPerDay = 864000000000.0;   // 100 ns
constexpr double DaysFrom1601To1899 = 109205.0;  // 1.1.1601 to 30.12.1899
}  // namespace

std::uint64_t FileTimeToUInt64(const FILETIME& ft) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

double FileTimeToUtcDateTime(const FILETIME& ft) {
    // Present-day tick counts need more than the 53 bits a double holds, so the lowest ticks are
    // rounded away.
    return static_cast<double>(FileTimeToUInt64(ft)) / TicksPerDay - DaysFrom1601To1899;
}

FILETIME UtcDateTimeToFileTime(double days) {
    const double ticks = std::round((days + DaysFrom1601To1899) * TicksPerDay);
    // Written as a negated test so that NaN also gives the zero FILETIME.
    if (!(ticks > 0)) return {};
    // Clamps to the largest count, because converting a double beyond the 64-bit range is
    // undefined.
    if (ticks >= 18446744073709551615.0) return UInt64ToFileTime(~std::uint64_t(0));
    return UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
}

FILETIME CoFileTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Unix epoch 1.1.1970 is 11644473600 seconds after 1.1.1601.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                                static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    // Integer arithmetic throughout keeps the full 100 ns step, which a detour through a double
    // date would lose.
    return UInt64ToFileTime(ticks);
}

namespace {
LCID LcidFromLang() {
    // getenv gives null when LANG is unset, and that falls to English; the comparison is
    // case-sensitive.
    const char* lang = std::getenv("LANG");
    return lang && std::string_view(lang).substr(0, 2) == "ru" ? LCID_RUSSIAN : LCID_ENGLISH_US;
}
}  // namespace

LCID GetSystemDefaultLCID() {
    return LcidFromLang();
}
LCID GetUserDefaultLCID() {
    return LcidFromLang();
}

}  // namespace orvik
