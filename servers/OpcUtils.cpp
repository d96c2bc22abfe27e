/*
 * Turns OPC result codes, value types and EU limits into what servers and clients hand on, and
 * sets the process's COM security. The code-to-text functions share one binary search over
 * OpcErrorTable, and GetOpcErrorString widens the search step by step when the table has no entry.
 * The type functions work on the numeric variant type alone and keep no state.
 */
#include "servers/OpcUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "com/Apartments.h"
#include "com/OpcCommon.h"
#include "servers/OpcErrorTexts.h"

namespace orvik {

namespace {

// The binary search needs OpcErrorTable in ascending order of unsigned code. The cast matters
// because a failure HRESULT is negative as a signed number and would sort before S_OK.
const TOpcErrorEntry* FindError(HRESULT code) {
    const auto c = static_cast<std::uint32_t>(code);
    auto it = std::lower_bound(std::begin(OpcErrorTable), std::end(OpcErrorTable), c,
                               [](const TOpcErrorEntry& e, std::uint32_t v) { return e.Code < v; });
    // lower_bound gives the first entry not below c, which for an absent code is a neighbour or
    // the end, so the code is compared again.
    return it != std::end(OpcErrorTable) && it->Code == c ? &*it : nullptr;
}

}  // namespace

bool StdOpcErrorToStr(HRESULT code, std::string& text) {
    const TOpcErrorEntry* e = FindError(code);
    if (!e) return false;
    text = e->Text;
    return true;
}

std::string OpcErrorToCodeStr(HRESULT code) {
    const TOpcErrorEntry* e = FindError(code);
    return fmt::format("{} ({:04X})", e ? e->Name : SOpcUnknownErrorName, static_cast<std::uint32_t>(code));
}

std::string GetOpcErrorString(IUnknown* server, HRESULT code) {
    std::string text;
    if (StdOpcErrorToStr(code, text)) return text;
    if (server) {
        ComPtr<IOPCCommon> common;
        if (SUCCEEDED(ComPtr<IUnknown>(server).As(common)) && common &&
            SUCCEEDED(common->GetErrorString(code, &text)))
            return text;
    }
    if (auto system = FormatMessage(static_cast<std::uint32_t>(code))) return *system;
    return fmt::format(SOpcUnknownErrorCodeFmt, static_cast<std::uint32_t>(code));
}

TAccessRights NativeAccessRights(std::uint32_t mask) {
    return TAccessRights{mask};
}

bool IsSupportedVarType(TVarType type) {
    // The array flag is dropped before the test, so an array is judged by its element type: 0x2005
    // is tested as 5 and accepted.
    const TVarType t = type & ~varArray;
    return t == varEmpty || (t >= 2 && t <= 8) || t == varBoolean || (t >= 16 && t <= 20) || t == 22 ||
           t == 23;
}

std::string DatatypeToStr(TVarType type) {
    static constexpr const char* Names[] = {"Empty",  "Null",     "Smallint", "Integer", "Single",
                                            "Double", "Currency", "Date",     "OleStr",  "Dispatch",
                                            "Error",  "Boolean",  "Variant"};
    // The names are indexed by type number, 0 to 12. The array flag is not removed here, so 0x2005
    // runs past the list and the switch and gives "Unknown".
    if (type < std::size(Names)) return Names[type];
    switch (type) {
        case 16:
            return "ShortInt";
        case 17:
            return "Byte";
        case 18:
            return "Word";
        case 19:
            return "LongWord";
        case 20:
            return "Int64";
        case 21:
            return "Uint64";
        case varUnixTime:
            return "UnixTime";
        case varLocalText:
            return "LocalText";
        default:
            return "Unknown";
    }
}

TDateTime FileTimeToPlainDateTime(const FILETIME& fileTime) {
    return TDateTime::FromFileTimeUtc(FileTimeToUInt64(fileTime));
}

TVariant TAnalogEU::GetEUInfo() const {
    double low = 0, high = 0;
    GetLimits(low, high);
    // Low goes before high, the order in which ReadLimits takes the elements back for the
    // deadband.
    return TVariant::Array(varDouble, {TVariant(low), TVariant(high)});
}

TGlobalInterfaceTable& GIT() {
    return GlobalInterfaceTable();
}

void InitialiseClientSecurity() {
    const HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // COM security is settled once per process, so RPC_E_TOO_LATE means that the earlier settings
    // stand and these were not applied.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) throw EComError(hr, GetOpcErrorString(nullptr, hr));
}

}  // namespace orvik
