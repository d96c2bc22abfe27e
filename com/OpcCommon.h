#pragma once
// What OPC DA and OPC HDA share: the handle and number types of the OPC interfaces, the OPC result
// codes, the quality word's parts, the component categories, and the OPC Common interfaces
// (IOPCCommon on the server, IOPCShutdown on the client's sink).
//
// Memory, for every OPC interface (as in ComInterfaces.h): an out-array or out-string is an owning
// container the callee fills (cleared first, left empty on failure); an out-record (T*) is the
// caller's and is reset on failure; an in-array is a span the caller owns for the call, and a sink's
// arguments are spans the server owns for the call. Parallel in-arrays have one length, that of the
// first (the item handles); a callee answers E_INVALIDARG when another differs. Strings are UTF-8.
// An out-interface asked for by IID comes back in void** as from QueryInterface.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "com/ComVariants.h"
#include "com/OpcIIDs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

using OPCHANDLE = DWORD;
using LONG = std::int32_t;
using FLOAT = float;

// Published OPC result codes (DA, Alarms and Events, HDA, Security, Complex Data).
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000Du);
inline constexpr HRESULT OPC_S_CLAMP = MakeHResult(0x0004000Eu);
inline constexpr HRESULT OPC_S_INUSE = MakeHResult(0x0004000Fu);
inline constexpr HRESULT OPC_S_ALREADYACKED = MakeHResult(0x00040200u);
inline constexpr HRESULT OPC_S_INVALIDBUFFERTIME = MakeHResult(0x00040201u);
inline constexpr HRESULT OPC_S_INVALIDMAXSIZE = MakeHResult(0x00040202u);
inline constexpr HRESULT OPC_S_INVALIDKEEPALIVETIME = MakeHResult(0x00040203u);
inline constexpr HRESULT OPC_S_LOW_AUTHN_LEVEL = MakeHResult(0x00040303u);
inline constexpr HRESULT OPC_S_DATAQUEUEOVERFLOW = MakeHResult(0x00040404u);
inline constexpr HRESULT OPCCPX_S_FILTER_NO_DATA = MakeHResult(0x0004040Bu);
inline constexpr HRESULT OPC_S_NODATA = MakeHResult(0x40041002u);
// Also declared by core's history header; whichever a unit includes first defines it.
#ifndef ORVIK_OPC_S_MOREDATA_DEFINED
#define ORVIK_OPC_S_MOREDATA_DEFINED
inline constexpr HRESULT OPC_S_MOREDATA = MakeHResult(0x40041003u);
#endif
inline constexpr HRESULT OPC_S_CURRENTVALUE = MakeHResult(0x40041005u);
inline constexpr HRESULT OPC_S_EXTRADATA = MakeHResult(0x40041006u);
inline constexpr HRESULT OPC_S_INSERTED = MakeHResult(0x4004100Eu);
inline constexpr HRESULT OPC_S_REPLACED = MakeHResult(0x4004100Fu);
inline constexpr HRESULT OPC_W_NOFILTER = MakeHResult(0x80041007u);
inline constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001u);
inline constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004u);
inline constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005u);
inline constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009u);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHResult(0xC004000Au);
inline constexpr HRESULT OPC_E_RANGE = MakeHResult(0xC004000Bu);
inline constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000Cu);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHResult(0xC0040010u);
inline constexpr HRESULT OPC_E_NOTFOUND = MakeHResult(0xC0040011u);
inline constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203u);
inline constexpr HRESULT OPC_E_INVALIDTIME = MakeHResult(0xC0040204u);
inline constexpr HRESULT OPC_E_BUSY = MakeHResult(0xC0040205u);
inline constexpr HRESULT OPC_E_NOINFO = MakeHResult(0xC0040206u);
inline constexpr HRESULT OPC_E_PRIVATE_ACTIVE = MakeHResult(0xC0040301u);
inline constexpr HRESULT OPC_E_LOW_IMPERS_LEVEL = MakeHResult(0xC0040302u);
inline constexpr HRESULT OPC_E_DEADBANDNOTSET = MakeHResult(0xC0040400u);
inline constexpr HRESULT OPC_E_DEADBANDNOTSUPPORTED = MakeHResult(0xC0040401u);
inline constexpr HRESULT OPC_E_NOBUFFERING = MakeHResult(0xC0040402u);
inline constexpr HRESULT OPC_E_INVALIDCONTINUATIONPOINT = MakeHResult(0xC0040403u);
inline constexpr HRESULT OPC_E_RATENOTSET = MakeHResult(0xC0040405u);
inline constexpr HRESULT OPC_E_NOTSUPPORTED = MakeHResult(0xC0040406u);
inline constexpr HRESULT OPCCPX_E_TYPE_CHANGED = MakeHResult(0xC0040407u);
inline constexpr HRESULT OPCCPX_E_FILTER_DUPLICATE = MakeHResult(0xC0040408u);
inline constexpr HRESULT OPCCPX_E_FILTER_INVALID = MakeHResult(0xC0040409u);
inline constexpr HRESULT OPCCPX_E_FILTER_ERROR = MakeHResult(0xC004040Au);
inline constexpr HRESULT OPC_E_MAXEXCEEDED = MakeHResult(0xC0041001u);
inline constexpr HRESULT OPC_E_INVALIDAGGREGATE = MakeHResult(0xC0041004u);
inline constexpr HRESULT OPC_E_UNKNOWNATTRID = MakeHResult(0xC0041008u);
inline constexpr HRESULT OPC_E_NOT_AVAIL = MakeHResult(0xC0041009u);
inline constexpr HRESULT OPC_E_INVALIDDATATYPE = MakeHResult(0xC004100Au);
inline constexpr HRESULT OPC_E_DATAEXISTS = MakeHResult(0xC004100Bu);
inline constexpr HRESULT OPC_E_INVALIDATTRID = MakeHResult(0xC004100Cu);
inline constexpr HRESULT OPC_E_NODATAEXISTS = MakeHResult(0xC004100Du);

// The parts of the quality word (the common qualities themselves are in foundation/OPCQuality.h): quality
// in bits 7-6, sub-status with it in bits 7-2, limit in bits 1-0.
inline constexpr std::uint16_t OPC_QUALITY_MASK = 0xC0;
inline constexpr std::uint16_t OPC_STATUS_MASK = 0xFC;
inline constexpr std::uint16_t OPC_LIMIT_MASK = 0x03;
inline constexpr std::uint16_t OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
inline constexpr std::uint16_t OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr std::uint16_t OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr std::uint16_t OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr std::uint16_t OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr std::uint16_t OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
inline constexpr std::uint16_t OPC_LIMIT_OK = 0x00;
inline constexpr std::uint16_t OPC_LIMIT_LOW = 0x01;
inline constexpr std::uint16_t OPC_LIMIT_HIGH = 0x02;
inline constexpr std::uint16_t OPC_LIMIT_CONST = 0x03;

// The component categories by which clients and server lists find OPC servers.
inline constexpr CATID CATID_OPCDAServer10{
    0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer20{
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer30{
    0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
inline constexpr CATID CATID_OPCHDAServer10{
    0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}};

// The client's sink for the server's request to let it go.
#define ORVIK_COM_METHODS_IOPCShutdown(M) M(ShutdownRequest, (const std::string& reason), (reason))
ORVIK_OPC_INTERFACE(IOPCShutdown, IUnknown)

#define ORVIK_COM_METHODS_IOPCCommon(M)                                   \
    M(SetLocaleID, (LCID locale), (locale))                               \
    M(GetLocaleID, (LCID * locale), (locale))                             \
    M(QueryAvailableLocaleIDs, (std::vector<LCID> * locales), (locales))  \
    M(GetErrorString, (HRESULT error, std::string * text), (error, text)) \
    M(SetClientName, (const std::string& name), (name))
ORVIK_OPC_INTERFACE(IOPCCommon, IUnknown)

}  // namespace orvik
