#pragma once
// The standard interfaces the OPC server and its clients call: class factory, connection points,
// the enumerators and ISupportErrorInfo.
//
// Memory: an out-array or out-string is an owning container the callee fills (cleared first, left
// empty on failure); an in-array is a span the caller owns for the call. An out-interface is a
// reference given to the caller in T**; what the server hands out goes through ExportInterface
// first, so a client holds only proxies.
#include "com/ComDeclare.h"

namespace orvik {

struct IConnectionPoint;
struct IConnectionPointContainer;

#define ORVIK_COM_METHODS_IClassFactory(M)                                                     \
    M(CreateInstance, (IUnknown * outer, const IID& iid, void** object), (outer, iid, object)) \
    M(LockServer, (BOOL lock), (lock))
ORVIK_COM_INTERFACE(IClassFactory, IUnknown, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x46)

// An enumerator's four methods over element type T: Next fills up to count elements and answers
// S_FALSE when fewer were left.
#define ORVIK_COM_ENUM_METHODS(M, Self, T)                                                         \
    M(Next, (ULONG count, std::vector<T> * elements, ULONG * fetched), (count, elements, fetched)) \
    M(Skip, (ULONG count), (count))                                                                \
    M(Reset, (), ())                                                                               \
    M(Clone, (Self * *enumerator), (enumerator))

struct IEnumString;
#define ORVIK_COM_METHODS_IEnumString(M) ORVIK_COM_ENUM_METHODS(M, IEnumString, std::string)
ORVIK_COM_INTERFACE(IEnumString, IUnknown, 0x00000101, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x46)

struct IEnumUnknown;
#define ORVIK_COM_METHODS_IEnumUnknown(M) ORVIK_COM_ENUM_METHODS(M, IEnumUnknown, ComPtr<IUnknown>)
ORVIK_COM_INTERFACE(IEnumUnknown, IUnknown, 0x00000100, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x46)

struct IEnumGUID;
#define ORVIK_COM_METHODS_IEnumGUID(M) ORVIK_COM_ENUM_METHODS(M, IEnumGUID, GUID)
ORVIK_COM_INTERFACE(IEnumGUID, IUnknown, 0x0002E000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x46)
using IEnumCLSID = IEnumGUID;

// One client connection of a connection point; the sink reference is owned.
struct CONNECTDATA {
    ComPtr<IUnknown> pUnk;
    DWORD dwCookie = 0;
};

struct IEnumConnections;
#define ORVIK_COM_METHODS_IEnumConnections(M) ORVIK_COM_ENUM_METHODS(M, IEnumConnections, CONNECTDATA)
ORVIK_COM_INTERFACE(IEnumConnections, IUnknown, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                    0x34, 0x1D, 0x07)

#define ORVIK_COM_METHODS_IConnectionPoint(M)                                             \
    M(GetConnectionInterface, (IID * iid), (iid))                                         \
    M(GetConnectionPointContainer, (IConnectionPointContainer * *container), (container)) \
    M(Advise, (IUnknown * sink, DWORD * cookie), (sink, cookie))                          \
    M(Unadvise, (DWORD cookie), (cookie))                                                 \
    M(EnumConnections, (IEnumConnections * *enumerator), (enumerator))
ORVIK_COM_INTERFACE(IConnectionPoint, IUnknown, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                    0x34, 0x1D, 0x07)

struct IEnumConnectionPoints;
#define ORVIK_COM_METHODS_IEnumConnectionPoints(M) \
    ORVIK_COM_ENUM_METHODS(M, IEnumConnectionPoints, ComPtr<IConnectionPoint>)
ORVIK_COM_INTERFACE(IEnumConnectionPoints, IUnknown, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00,
                    0x34, 0x1D, 0x07)

#define ORVIK_COM_METHODS_IConnectionPointContainer(M)                           \
    M(EnumConnectionPoints, (IEnumConnectionPoints * *enumerator), (enumerator)) \
    M(FindConnectionPoint, (const IID& iid, IConnectionPoint** point), (iid, point))
ORVIK_COM_INTERFACE(IConnectionPointContainer, IUnknown, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA,
                    0x00, 0x34, 0x1D, 0x07)

#define ORVIK_COM_METHODS_ISupportErrorInfo(M) M(InterfaceSupportsErrorInfo, (const IID& iid), (iid))
ORVIK_COM_INTERFACE(ISupportErrorInfo, IUnknown, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B,
                    0x2B, 0xD1, 0x19)

// Interfaces the server refuses with E_NOINTERFACE: only their identities are needed.
inline constexpr IID IID_IDataObject{
    0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistFile{
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

}  // namespace orvik
