#pragma once
// Small pieces the OPC server and the OPC clients share: result-code texts, access rights, the
// value types an item may have and their names, the EU range handed to clients, and the process's
// COM security for calling servers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "com/ComObjects.h"
#include "com/ComVariants.h"
#include "com/HandleTables.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

// The text of a code in the result table; false (text untouched) for a code not in it.
bool StdOpcErrorToStr(HRESULT code, std::string& text);
// "<name> (<hex, at least four digits>)"; "Unknown Error" names a code not in the table.
std::string OpcErrorToCodeStr(HRESULT code);
// The table's text; else the server's own (when it answers IOPCCommon); else the system's message;
// else "Unknown error code <8 hex digits>".
std::string GetOpcErrorString(IUnknown* server, HRESULT code);

enum class TAccessRight : std::uint8_t { iaRead, iaWrite };
// Bit for bit the OPC access-right mask: 1 readable, 2 writable.
struct TAccessRights {
    std::uint32_t Mask = 0;
    bool Has(TAccessRight r) const { return (Mask & Bit(r)) != 0; }
    TAccessRights& Add(TAccessRight r) {
        Mask |= Bit(r);
        return *this;
    }
    friend bool operator==(TAccessRights, TAccessRights) = default;
    static constexpr std::uint32_t Bit(TAccessRight r) { return r == TAccessRight::iaRead ? 1u : 2u; }
};
TAccessRights NativeAccessRights(std::uint32_t mask);

enum class TOpcDataAccessType : std::uint8_t { opcDA1, opcDA2, opcDA3 };

// Without the array flag: empty, 2-8, Boolean, 16-20, Int and UInt.
bool IsSupportedVarType(TVarType type);
std::string DatatypeToStr(TVarType type);

// A FILETIME read as a date-time as it stands, without any time-zone change (the tag side's
// FileTimeToDateTime converts from UTC to local time).
TDateTime FileTimeToPlainDateTime(const FILETIME& fileTime);

// The EU information of an item.
class IEUInfo {
public:
    virtual ~IEUInfo() = default;
    virtual int GetEUType() const = 0;
    virtual TVariant GetEUInfo() const = 0;
};
using IEUInfoPtr = std::shared_ptr<IEUInfo>;

// An analog range: EU type 1, information an array of two Doubles (low, high).
class TAnalogEU : public IEUInfo {
public:
    int GetEUType() const override { return 1; }  // OPC_ANALOG (com/OpcDa.h)
    TVariant GetEUInfo() const override;
    virtual void GetLimits(double& low, double& high) const = 0;
};

class TAnalogLimits : public TAnalogEU {
public:
    TAnalogLimits(double low, double high) : FLow(low), FHigh(high) {}
    void GetLimits(double& low, double& high) const override {
        low = FLow;
        high = FHigh;
    }

private:
    double FLow;
    double FHigh;
};

// The process's global interface table.
TGlobalInterfaceTable& GIT();

// The process's COM security for calling OPC servers (no access check, authentication none,
// impersonate); a setting made earlier is accepted. Raises EComError on any other failure.
void InitialiseClientSecurity();

}  // namespace orvik
