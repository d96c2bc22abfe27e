#pragma once
// The published interface identities of OPC Common, DA, HDA and the server list, typed
// once: ORVIK_IID_<interface> gives the eleven parts of one IID, which both the declarations
// (ORVIK_OPC_INTERFACE) and the name table below take, so the two cannot drift apart. The table also
// names the standard interfaces of ComInterfaces.h, so log lines and tests can name any IID a client
// asks for.
#include <optional>
#include <string_view>

#include "com/ComInterfaces.h"

// OPC Common.
#define ORVIK_IID_IOPCShutdown 0xF31DFDE1, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB
#define ORVIK_IID_IOPCCommon 0xF31DFDE2, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB

// OPC DA 1.0 and 2.05.
#define ORVIK_IID_IOPCServer 0x39C13A4D, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCServerPublicGroups \
    0x39C13A4E, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCBrowseServerAddressSpace \
    0x39C13A4F, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCGroupStateMgt 0x39C13A50, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCPublicGroupStateMgt \
    0x39C13A51, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCSyncIO 0x39C13A52, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCAsyncIO 0x39C13A53, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCItemMgt 0x39C13A54, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IEnumOPCItemAttributes \
    0x39C13A55, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCDataCallback 0x39C13A70, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCAsyncIO2 0x39C13A71, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3
#define ORVIK_IID_IOPCItemProperties \
    0x39C13A72, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3

// OPC DA 3.0.
#define ORVIK_IID_IOPCItemDeadbandMgt \
    0x5946DA93, 0x8B39, 0x4EC8, 0xAB, 0x3D, 0xAA, 0x73, 0xDF, 0x5B, 0xC8, 0x6F
#define ORVIK_IID_IOPCItemSamplingMgt \
    0x3E22D313, 0xF08B, 0x41A5, 0x86, 0xC8, 0x95, 0xE9, 0x5C, 0xB4, 0x9F, 0xFC
#define ORVIK_IID_IOPCBrowse 0x39227004, 0xA18F, 0x4B57, 0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68
#define ORVIK_IID_IOPCItemIO 0x85C0B427, 0x2893, 0x4CBC, 0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F
#define ORVIK_IID_IOPCSyncIO2 0x730F5F0F, 0x55B1, 0x4C81, 0x9E, 0x18, 0xFF, 0x8A, 0x09, 0x04, 0xE1, 0xFA
#define ORVIK_IID_IOPCAsyncIO3 0x0967B97B, 0x36EF, 0x423E, 0xB6, 0xF8, 0x6B, 0xFF, 0x1E, 0x40, 0xD3, 0x9D
#define ORVIK_IID_IOPCGroupStateMgt2 \
    0x8E368666, 0xD72E, 0x4F78, 0x87, 0xED, 0x64, 0x76, 0x11, 0xC6, 0x1C, 0x9F

// OPC HDA 1.20.
#define ORVIK_IID_IOPCHDA_Server 0x1F1217B0, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_Browser 0x1F1217B1, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_SyncRead 0x1F1217B2, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_SyncUpdate \
    0x1F1217B3, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_SyncAnnotations \
    0x1F1217B4, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_AsyncRead 0x1F1217B5, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_AsyncUpdate \
    0x1F1217B6, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_AsyncAnnotations \
    0x1F1217B7, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_Playback 0x1F1217B8, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99
#define ORVIK_IID_IOPCHDA_DataCallback \
    0x1F1217B9, 0xDEE0, 0x11D2, 0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99

// Declares interface Name (derived from Base) under its published IID; the method list is
// ORVIK_COM_METHODS_<Name> as for ORVIK_COM_INTERFACE. The indirection lets the IID's parts expand
// into separate arguments.
#define ORVIK_OPC_APPLY_(macro, args) macro args
#define ORVIK_OPC_INTERFACE(Name, Base) ORVIK_OPC_APPLY_(ORVIK_COM_INTERFACE, (Name, Base, ORVIK_IID_##Name))
#define ORVIK_OPC_INTERFACE_DERIVED(Name, Base) \
    ORVIK_OPC_APPLY_(ORVIK_COM_INTERFACE_DERIVED, (Name, Base, ORVIK_IID_##Name))

namespace orvik {

constexpr GUID MakeGUID(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t b0,
                        std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint8_t b5,
                        std::uint8_t b6, std::uint8_t b7) {
    return GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}

// Interfaces the server refuses with E_NOINTERFACE, or that no one here serves: only their identities
// are needed (the declared interfaces carry theirs as InterfaceId).
inline constexpr IID IID_IOPCServerPublicGroups = MakeGUID(ORVIK_IID_IOPCServerPublicGroups);
inline constexpr IID IID_IOPCPublicGroupStateMgt = MakeGUID(ORVIK_IID_IOPCPublicGroupStateMgt);
inline constexpr IID IID_IOPCAsyncIO = MakeGUID(ORVIK_IID_IOPCAsyncIO);
inline constexpr IID IID_IOPCItemSamplingMgt = MakeGUID(ORVIK_IID_IOPCItemSamplingMgt);
inline constexpr IID IID_IOPCHDA_SyncAnnotations = MakeGUID(ORVIK_IID_IOPCHDA_SyncAnnotations);
inline constexpr IID IID_IOPCHDA_AsyncUpdate = MakeGUID(ORVIK_IID_IOPCHDA_AsyncUpdate);
inline constexpr IID IID_IOPCHDA_AsyncAnnotations = MakeGUID(ORVIK_IID_IOPCHDA_AsyncAnnotations);
inline constexpr IID IID_IOPCHDA_Playback = MakeGUID(ORVIK_IID_IOPCHDA_Playback);

struct TInterfaceIdEntry {
    std::string_view Name;
    IID Id;
};

// A function rather than parenthesised aggregate initialisation, which not every compiler takes.
constexpr TInterfaceIdEntry MakeInterfaceIdEntry(std::string_view name, const IID& id) {
    return {name, id};
}

#define ORVIK_OPC_IID_ENTRY_(Name) MakeInterfaceIdEntry(#Name, MakeGUID(ORVIK_IID_##Name))

// Every interface name the layer knows with its IID, each name and each IID once.
inline constexpr TInterfaceIdEntry InterfaceIdTable[] = {
    // COM.
    {"IUnknown", IUnknown::InterfaceId},
    {"IClassFactory", IClassFactory::InterfaceId},
    {"IEnumString", IEnumString::InterfaceId},
    {"IEnumUnknown", IEnumUnknown::InterfaceId},
    {"IEnumGUID", IEnumGUID::InterfaceId},
    {"IEnumConnections", IEnumConnections::InterfaceId},
    {"IConnectionPoint", IConnectionPoint::InterfaceId},
    {"IEnumConnectionPoints", IEnumConnectionPoints::InterfaceId},
    {"IConnectionPointContainer", IConnectionPointContainer::InterfaceId},
    {"ISupportErrorInfo", ISupportErrorInfo::InterfaceId},
    {"IDataObject", IID_IDataObject},
    {"IPersistFile", IID_IPersistFile},
    // Component categories and the OPC server list, declared with the class registration.
    {"IEnumCATEGORYINFO",
     MakeGUID(0x0002E011, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)},
    {"ICatRegister", MakeGUID(0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)},
    {"ICatInformation", MakeGUID(0x0002E013, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)},
    {"IOPCServerList", MakeGUID(0x13486D50, 0x4821, 0x11D2, 0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00)},
    {"IOPCServerList2", MakeGUID(0x9DD0B56C, 0xAD9E, 0x43EE, 0x83, 0x05, 0x48, 0x7F, 0x31, 0x88, 0xBF, 0x7A)},
    {"IOPCEnumGUID", MakeGUID(0x55C382C8, 0x21C7, 0x4E88, 0x96, 0xC1, 0xBE, 0xCF, 0xB1, 0xE3, 0xF4, 0x83)},
    // OPC Common, DA and HDA.
    ORVIK_OPC_IID_ENTRY_(IOPCShutdown),
    ORVIK_OPC_IID_ENTRY_(IOPCCommon),
    ORVIK_OPC_IID_ENTRY_(IOPCServer),
    ORVIK_OPC_IID_ENTRY_(IOPCServerPublicGroups),
    ORVIK_OPC_IID_ENTRY_(IOPCBrowseServerAddressSpace),
    ORVIK_OPC_IID_ENTRY_(IOPCGroupStateMgt),
    ORVIK_OPC_IID_ENTRY_(IOPCPublicGroupStateMgt),
    ORVIK_OPC_IID_ENTRY_(IOPCSyncIO),
    ORVIK_OPC_IID_ENTRY_(IOPCAsyncIO),
    ORVIK_OPC_IID_ENTRY_(IOPCItemMgt),
    ORVIK_OPC_IID_ENTRY_(IEnumOPCItemAttributes),
    ORVIK_OPC_IID_ENTRY_(IOPCDataCallback),
    ORVIK_OPC_IID_ENTRY_(IOPCAsyncIO2),
    ORVIK_OPC_IID_ENTRY_(IOPCItemProperties),
    ORVIK_OPC_IID_ENTRY_(IOPCItemDeadbandMgt),
    ORVIK_OPC_IID_ENTRY_(IOPCItemSamplingMgt),
    ORVIK_OPC_IID_ENTRY_(IOPCBrowse),
    ORVIK_OPC_IID_ENTRY_(IOPCItemIO),
    ORVIK_OPC_IID_ENTRY_(IOPCSyncIO2),
    ORVIK_OPC_IID_ENTRY_(IOPCAsyncIO3),
    ORVIK_OPC_IID_ENTRY_(IOPCGroupStateMgt2),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_Server),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_Browser),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_SyncRead),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_SyncUpdate),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_SyncAnnotations),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_AsyncRead),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_AsyncUpdate),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_AsyncAnnotations),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_Playback),
    ORVIK_OPC_IID_ENTRY_(IOPCHDA_DataCallback),
};

#undef ORVIK_OPC_IID_ENTRY_

// The interface name of iid ("IOPCServer"); nothing for an IID outside the table.
constexpr std::optional<std::string_view> InterfaceName(const IID& iid) {
    for (const TInterfaceIdEntry& e : InterfaceIdTable)
        if (e.Id == iid) return e.Name;
    return std::nullopt;
}

// The IID of an interface name, spelt exactly as declared; nothing for a name outside the table.
constexpr std::optional<IID> InterfaceIdOf(std::string_view name) {
    for (const TInterfaceIdEntry& e : InterfaceIdTable)
        if (e.Name == name) return e.Id;
    return std::nullopt;
}

}  // namespace orvik
