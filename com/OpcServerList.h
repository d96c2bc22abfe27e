#pragma once
// The OPC server list class: what OPC clients use to find servers by component category and to
// resolve ProgIDs, over the same class keys as the categories manager. Nothing outside the process
// provides it here, so it is one of the layer's own class objects.
#include <span>
#include <string>

#include "com/ComCategories.h"

namespace orvik {

inline constexpr CLSID CLSID_OpcServerList{
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

struct IOPCEnumGUID;
#define ORVIK_COM_METHODS_IOPCEnumGUID(M) ORVIK_COM_ENUM_METHODS(M, IOPCEnumGUID, GUID)
ORVIK_COM_INTERFACE(IOPCEnumGUID, IUnknown, 0x55C382C8, 0x21C7, 0x4E88, 0x96, 0xC1, 0xBE, 0xCF, 0xB1, 0xE3,
                    0xF4, 0x83)

// EnumClassesOfCategories searches as ICatInformation does; GetClassDetails gives what the class keys
// (then the class object of the process) say of a class, REGDB_E_CLASSNOTREG for one neither knows.
#define ORVIK_COM_METHODS_IOPCServerList(M)                                                           \
    M(EnumClassesOfCategories,                                                                        \
      (std::span<const CATID> implemented, std::span<const CATID> required, IEnumGUID * *enumerator), \
      (implemented, required, enumerator))                                                            \
    M(GetClassDetails, (const CLSID& clsid, std::string* progID, std::string* userType),              \
      (clsid, progID, userType))                                                                      \
    M(CLSIDFromProgID, (const std::string& progID, CLSID* clsid), (progID, clsid))
ORVIK_COM_INTERFACE(IOPCServerList, IUnknown, 0x13486D50, 0x4821, 0x11D2, 0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1,
                    0x00, 0x00)

#define ORVIK_COM_METHODS_IOPCServerList2(M)                                                             \
    M(EnumClassesOfCategories,                                                                           \
      (std::span<const CATID> implemented, std::span<const CATID> required, IOPCEnumGUID * *enumerator), \
      (implemented, required, enumerator))                                                               \
    M(GetClassDetails,                                                                                   \
      (const CLSID& clsid, std::string* progID, std::string* userType,                                   \
       std::string* versionIndependentProgID),                                                           \
      (clsid, progID, userType, versionIndependentProgID))                                               \
    M(CLSIDFromProgID, (const std::string& progID, CLSID* clsid), (progID, clsid))
ORVIK_COM_INTERFACE(IOPCServerList2, IUnknown, 0x9DD0B56C, 0xAD9E, 0x43EE, 0x83, 0x05, 0x48, 0x7F, 0x31, 0x88,
                    0xBF, 0x7A)

// A new server list (the class object of CLSID_OpcServerList makes them).
ComPtr<IUnknown> CreateOpcServerList();

}  // namespace orvik
