/*
 * Converts GUIDs to and from their braced text form, hashes them for use as keys in unordered
 * containers, and looks up the English text of a status code. Parsing checks length, braces and
 * dashes first and then reads digits at fixed positions, so the digit readers do no bounds checks
 * of their own. The functions keep no state between calls, and bad text or an unknown code comes
 * back as nullopt.
 */
#include "com/ComTypes.h"

#include <cstdio>

#include "com/ComTexts.h"

namespace orvik {

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which ReadHex takes as
// the end of valid input.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads count hex digits at pos; false on any other character.
bool ReadHex(std::string_view text, std::size_t pos, std::size_t count, std::uint64_t& out) {
    // The caller must ensure that pos + count lies within text. On failure out holds the digits
    // read so far, so it counts only when the result is true.
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int d = HexDigit(text[pos + i]);
        if (d < 0) return false;
        // Each digit shifts the earlier ones up four bits: "1F" gives 1, then 0x1F.
        out = (out << 4) | static_cast<std::uint64_t>(d);
    }
    return true;
}

}  // namespace

std::string GUIDToString(const GUID& g) {
    // The text takes 38 characters and the terminator one more, so 40 is enough.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

std::optional<GUID> StringToGUID(std::string_view text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters, dashes at 9, 14, 19 and 24.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    // The length test above makes these fixed indexes valid.
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return std::nullopt;
    std::uint64_t v = 0;
    GUID g;
    if (!ReadHex(text, 1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<std::uint32_t>(v);
    if (!ReadHex(text, 10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!ReadHex(text, 15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<std::uint16_t>(v);
    // Offsets of the two-digit pairs for Data4; the step from 22 to 25 skips the dash at 24.
    static constexpr std::size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, bytePos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

std::size_t GUIDHash::operator()(const GUID& g) const noexcept {
    // The three fields fill separate bit ranges (63-32, 31-16, 15-0), so the XOR joins them
    // without overlap.
    std::uint64_t h = (std::uint64_t(g.Data1) << 32) ^ (std::uint64_t(g.Data2) << 16) ^ g.Data3;
    // Multiplication binds before the XOR, so each byte is mixed in after the spread of the
    // earlier ones. Every field that operator== compares takes part, so equal GUIDs hash alike.
    for (std::uint8_t b : g.Data4) h = h * 1099511628211ull ^ b;
    return static_cast<std::size_t>(h);
}

std::optional<std::string> FormatMessage(std::uint32_t code) {
    // Win32-facility HRESULTs share the text of their Win32 code.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    struct TEntry {
        std::uint32_t Code;
        const char* Text;
    };
    static constexpr TEntry table[] = {
        {0, SComMsgSuccess},
        {ERROR_ACCESS_DENIED, SComMsgAccessDenied},
        {ERROR_GEN_FAILURE, SComMsgGenFailure},
        {ERROR_DEVICE_NOT_CONNECTED, SComMsgDeviceNotConnected},
        {ERROR_TIMEOUT, SComMsgTimeout},
        {0x0000000Eu, SComMsgNotEnoughStorage},     // E_OUTOFMEMORY
        {0x00000057u, SComMsgParameterIncorrect},   // E_INVALIDARG
        {0x000006BAu, SComMsgServerUnavailable},    // RPC_S_SERVER_UNAVAILABLE
        {0x80004005u, SComMsgUnspecified},          // E_FAIL
        {0x80004002u, SComMsgNoInterface},          // E_NOINTERFACE
        {0x8002000Au, SComMsgOutOfRange},           // DISP_E_OVERFLOW
        {0x80020005u, SComMsgTypeMismatch},         // DISP_E_TYPEMISMATCH
        {0x80010119u, SComMsgTooLate},              // RPC_E_TOO_LATE
        {0x80010108u, SComMsgDisconnected},         // RPC_E_DISCONNECTED
        {0x800401F3u, SComMsgClassString},          // CO_E_CLASSSTRING
        {0x80040154u, SComMsgClassNotRegistered},   // REGDB_E_CLASSNOTREG
        {0x800401FBu, SComMsgObjectRegistered},     // CO_E_OBJISREG
        {0x800401FCu, SComMsgObjectNotRegistered},  // CO_E_OBJNOTREG
    };
    for (const auto& e : table)
        if (e.Code == code) return std::string(e.Text);
    return std::nullopt;
}

}  // namespace orvik
