/*
 * Gives servers, groups and client sinks one vocabulary of records and method lists, with no
 * function bodies. Each method list passes M a name, a parameter list and the bare argument names
 * in the same order, and the interface line after it turns the list into a type. A client gets a
 * group from IOPCServer, adds items with its own handles through IOPCItemMgt, and uses the server
 * handles it gets back for reads, writes and changes. Data returning through IOPCDataCallback is
 * labelled with the client's handles instead. Calls on several items report one HRESULT per item
 * beside the overall result, so a caller checks both.
 */
#pragma once
// The OPC DA 2.05 and 3.0 declarations: the server object's interfaces (IOPCServer, browsing, item
// properties, reads and writes by item ID), the group's interfaces, the item enumerator and the
// client's data callback, with their records, enumerations and constants. Counts of the published
// methods and records are the sizes of the spans and vectors; the memory rule is in OpcCommon.h.
// The DA 1.0 transfer (IDataObject, IOPCAsyncIO) and the shared groups are not served: only their
// identities are declared (OpcIIDs.h).
#include "com/OpcCommon.h"

namespace orvik {

// The DWORD base fixes the size at 32 bits and lets an enum hold a number without a name here, so
// a callee can't assume one of the listed values. Numbering starts at 1, which leaves a zeroed
// value distinct from both sources.
enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
// These are alternatives to compare with ==, not bits. OPC_FLAT is 3, so a test such as OPC_FLAT &
// OPC_LEAF gives 2 and would treat a flat browse as a leaf browse.
enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
// Sets how ChangeBrowsePosition reads its name: a branch below the current position for
// OPC_BROWSE_DOWN, an item ID for OPC_BROWSE_TO, and nothing of use for OPC_BROWSE_UP.
enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
// Unlike the enums above, 0 is a named value, so a record left at its default says that no
// engineering unit information is given.
enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
// No state has the number 0. A zeroed status therefore can't be mistaken for OPC_STATUS_RUNNING,
// but code that switches on the state needs a branch for it.
enum OPCSERVERSTATE : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
    OPC_STATUS_COMM_FAULT = 6
};
// A scope is one number out of six and not a mask. 1 | 2 happens to give OPC_ENUM_ALL_CONNECTIONS,
// but 4 | 5 gives 5, which is OPC_ENUM_PUBLIC and not OPC_ENUM_ALL.
enum OPCENUMSCOPE : DWORD {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6
};
// The numbers differ from OPCBROWSETYPE, so one can't be cast to the other: 1 means everything
// here and branches there, while 3 means items here and a flat list there.
enum OPCBROWSEFILTER : DWORD {
    OPC_BROWSE_FILTER_ALL = 1,
    OPC_BROWSE_FILTER_BRANCHES = 2,
    OPC_BROWSE_FILTER_ITEMS = 3
};

// Access rights of an item (a mask).
inline constexpr DWORD OPC_READABLE = 1;
// The next free bit, so rights combine: 1 | 2 = 3 is an item that can be read and written, and 0
// is one with neither right. Test with &, since == OPC_READABLE fails for 3.
inline constexpr DWORD OPC_WRITEABLE = 2;

// Flags of a browse element.
inline constexpr DWORD OPC_BROWSE_HASCHILDREN = 1;
// Independent of the bit above: 1 is a plain branch, 2 an item without children and 3 an item that
// can also be browsed into.
inline constexpr DWORD OPC_BROWSE_ISITEM = 2;

// Published OPC DA item property IDs.
inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
inline constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;
inline constexpr DWORD OPC_PROPERTY_EU_INFO = 8;
// The numbers jump from 8 to 100 here, so look properties up by ID and don't use the ID as an
// index into a dense table.
inline constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
inline constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
inline constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
inline constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
inline constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
inline constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
inline constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
inline constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
inline constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;

// Names of the DA 1.0 stream formats, registered for DA 1.0 clients though no transfer uses them.
inline constexpr char OPCSTMFORMATDATA[] = "OPCSTMFORMATDATA";
// An array and not a pointer, so sizeof counts the terminating zero: 21 bytes for these 20
// characters. Pass it as a C string or subtract one when a length is wanted.
inline constexpr char OPCSTMFORMATDATATIME[] = "OPCSTMFORMATDATATIME";
inline constexpr char OPCSTMFORMATWRITECOMPLETE[] = "OPCSTMFORMATWRITECOMPLETE";

// An item to add or validate; the blob is never used here but travels as the clients send it.
struct OPCITEMDEF {
    std::string szAccessPath;
    std::string szItemID;
    BOOL bActive = 0;
    // Chosen by the client and given back in OPCITEMSTATE and in the callbacks' clientItems. It is
    // only a label, so calls into the group identify the item by hServer instead.
    OPCHANDLE hClient = 0;
    // The vector's size stands in for the separate byte count of the published record; an empty
    // vector means no blob.
    std::vector<std::uint8_t> pBlob;
    // VT_EMPTY asks for the item's canonical type and so is a valid request, not a missing one.
    VARTYPE vtRequestedDataType = VT_EMPTY;
    WORD wReserved = 0;
};

// AddItems and ValidateItems return these in the order of the OPCITEMDEF span, next to the errors
// vector. Look at errors[i] before using results[i], because an item that was refused still takes
// up a place.
struct OPCITEMRESULT {
    // Goes into the servers spans of later group calls. 0 is a value THandleTable never issues, so
    // the default can't name an item held in such a table.
    OPCHANDLE hServer = 0;
    VARTYPE vtCanonicalDataType = VT_EMPTY;
    WORD wReserved = 0;
    DWORD dwAccessRights = 0;
    std::vector<std::uint8_t> pBlob;
};

// One item of a synchronous group read, in the order of the servers span it was asked with. The
// value is usable only when the matching errors entry succeeded, and then only as far as wQuality
// allows.
struct OPCITEMSTATE {
    OPCHANDLE hClient = 0;
    FILETIME ftTimeStamp;
    // 0 in the top two of the low eight bits means bad, so an unfilled record doesn't pass as
    // good. Mask before comparing: 0xD8 & OPC_QUALITY_MASK is 0xC0, which is good though 0xD8 !=
    // 0xC0.
    WORD wQuality = 0;
    WORD wReserved = 0;
    VARIANT vDataValue;
};

struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    // The server's clock, which may differ from the client's. Compare it with the other two times
    // of this record and not with local time.
    FILETIME ftCurrentTime;
    // When data was last sent to this client, so it can stand still while ftCurrentTime moves on.
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState = OPCSERVERSTATE{};
    DWORD dwGroupCount = 0;
    DWORD dwBandWidth = 0;
    // The version is spread over three 16-bit fields: compare major, then minor, then build. A
    // build number of 70000 doesn't fit and would be stored as 70000 - 65536 = 4464.
    WORD wMajorVersion = 0;
    WORD wMinorVersion = 0;
    WORD wBuildNumber = 0;
    WORD wReserved = 0;
    std::string szVendorInfo;
};

// Joins what the client sent in OPCITEMDEF with what the server answered in OPCITEMRESULT, so an
// enumerator can describe an item without either record.
struct OPCITEMATTRIBUTES {
    std::string szAccessPath;
    std::string szItemID;
    BOOL bActive = 0;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    DWORD dwAccessRights = 0;
    std::vector<std::uint8_t> pBlob;
    VARTYPE vtRequestedDataType = VT_EMPTY;
    VARTYPE vtCanonicalDataType = VT_EMPTY;
    // Decides how vEUInfo is read: for OPC_ANALOG it holds the low and high limits, for
    // OPC_ENUMERATED the texts for values 0, 1, 2 and so on, and for OPC_NOENUM nothing.
    OPCEUTYPE dwEUType = OPC_NOENUM;
    VARIANT vEUInfo;
};

// One property of one item with its own result, so a property that fails doesn't spoil its
// neighbours.
struct OPCITEMPROPERTY {
    VARTYPE vtDataType = VT_EMPTY;
    WORD wReserved = 0;
    DWORD dwPropertyID = 0;
    // Set when the property can also be reached as an item of its own; empty when it can't.
    std::string szItemID;
    std::string szDescription;
    // Filled only when the caller asked for values through returnPropertyValues; without it the
    // type and description still come back.
    VARIANT vValue;
    // Starts as success, so whoever fills the record has to set it for a property that can't be
    // served.
    HRESULT hrErrorID = S_OK;
    DWORD dwReserved = 0;
};

// The properties returned for one item. There are two levels of result: hrErrorID here speaks for
// the item and the one in each entry for that property, so an unknown item can fail with no
// entries.
struct OPCITEMPROPERTIES {
    HRESULT hrErrorID = S_OK;
    std::vector<OPCITEMPROPERTY> pItemProperties;
    DWORD dwReserved = 0;
};

// One node found by IOPCBrowse's Browse. ItemProperties is embedded, so a single call can list
// nodes and bring their properties as well.
struct OPCBROWSEELEMENT {
    std::string szName;
    std::string szItemID;
    // Decides the next step: the OPC_BROWSE_HASCHILDREN bit allows a browse below the node, the
    // OPC_BROWSE_ISITEM bit allows its ID to be added to a group.
    DWORD dwFlagValue = 0;
    DWORD dwReserved = 0;
    OPCITEMPROPERTIES ItemProperties;
};

// A value to write with its quality and time stamp, each of them given only when its flag says so.
struct OPCITEMVQT {
    VARIANT vDataValue;
    // Needed because 0 is itself a valid quality, namely bad: 0 with this flag unset leaves the
    // quality out, 0 with it set writes bad.
    BOOL bQualitySpecified = 0;
    WORD wQuality = 0;
    WORD wReserved = 0;
    // Works the same way for ftTimeStamp, independently of the quality flag, so a write may carry
    // either, both or neither.
    BOOL bTimeStampSpecified = 0;
    DWORD dwReserved = 0;
    FILETIME ftTimeStamp;
};

// The server object.

#define ORVIK_COM_METHODS_IOPCServer(M)                                                                \
    M(AddGroup,                                                                                        \
      (const std::string& name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE clientGroup,         \
       const LONG* timeBias, const FLOAT* percentDeadband, LCID locale, OPCHANDLE* serverGroup,        \
       DWORD* revisedUpdateRate, const IID& iid, void** group),                                        \
      (name, active, requestedUpdateRate, clientGroup, timeBias, percentDeadband, locale, serverGroup, \
       revisedUpdateRate, iid, group))                                                                 \
    M(GetErrorString, (HRESULT error, LCID locale, std::string * text), (error, locale, text))         \
    M(GetGroupByName, (const std::string& name, const IID& iid, void** group), (name, iid, group))     \
    M(GetStatus, (OPCSERVERSTATUS * status), (status))                                                 \
    M(RemoveGroup, (OPCHANDLE serverGroup, BOOL force), (serverGroup, force))                          \
    M(CreateGroupEnumerator, (OPCENUMSCOPE scope, const IID& iid, void** enumerator),                  \
      (scope, iid, enumerator))
// In AddGroup, timeBias and percentDeadband are passed by address so that an absent value, given
// as null, differs from 0. The rate the server really uses comes back in revisedUpdateRate and may
// differ from the requested one. The method list is tied to this line by the interface's name, so
// both have to be renamed together, and a changed parameter list needs its argument list changed
// too.
ORVIK_OPC_INTERFACE(IOPCServer, IUnknown)

// DA 2.0 browsing from the client's position. A null itemDataID of GetItemID (nil in the published
// method) differs from an empty one.
#define ORVIK_COM_METHODS_IOPCBrowseServerAddressSpace(M)                                               \
    M(QueryOrganization, (OPCNAMESPACETYPE * nameSpaceType), (nameSpaceType))                           \
    M(ChangeBrowsePosition, (OPCBROWSEDIRECTION direction, const std::string& name), (direction, name)) \
    M(BrowseOPCItemIDs,                                                                                 \
      (OPCBROWSETYPE browseType, const std::string& filterCriteria, VARTYPE dataTypeFilter,             \
       DWORD accessRightsFilter, IEnumString** enumerator),                                             \
      (browseType, filterCriteria, dataTypeFilter, accessRightsFilter, enumerator))                     \
    M(GetItemID, (const std::string* itemDataID, std::string* itemID), (itemDataID, itemID))            \
    M(BrowseAccessPaths, (const std::string& itemID, IEnumString** enumerator), (itemID, enumerator))
ORVIK_OPC_INTERFACE(IOPCBrowseServerAddressSpace, IUnknown)

#define ORVIK_COM_METHODS_IOPCItemProperties(M)                                                             \
    M(QueryAvailableProperties,                                                                             \
      (const std::string& itemID, std::vector<DWORD>* propertyIDs, std::vector<std::string>* descriptions,  \
       std::vector<VARTYPE>* dataTypes),                                                                    \
      (itemID, propertyIDs, descriptions, dataTypes))                                                       \
    M(GetItemProperties,                                                                                    \
      (const std::string& itemID, std::span<const DWORD> propertyIDs, std::vector<VARIANT>* data,           \
       std::vector<HRESULT>* errors),                                                                       \
      (itemID, propertyIDs, data, errors))                                                                  \
    M(LookupItemIDs,                                                                                        \
      (const std::string& itemID, std::span<const DWORD> propertyIDs, std::vector<std::string>* newItemIDs, \
       std::vector<HRESULT>* errors),                                                                       \
      (itemID, propertyIDs, newItemIDs, errors))
ORVIK_OPC_INTERFACE(IOPCItemProperties, IUnknown)

// DA 3.0 browsing. The continuation point goes in and out; empty means none.
#define ORVIK_COM_METHODS_IOPCBrowse(M)                                                                     \
    M(GetProperties,                                                                                        \
      (std::span<const std::string> itemIDs, BOOL returnPropertyValues, std::span<const DWORD> propertyIDs, \
       std::vector<OPCITEMPROPERTIES> * itemProperties),                                                    \
      (itemIDs, returnPropertyValues, propertyIDs, itemProperties))                                         \
    M(Browse,                                                                                               \
      (const std::string& itemID, std::string* continuationPoint, DWORD maxElementsReturned,                \
       OPCBROWSEFILTER browseFilter, const std::string& elementNameFilter, const std::string& vendorFilter, \
       BOOL returnAllProperties, BOOL returnPropertyValues, std::span<const DWORD> propertyIDs,             \
       BOOL* moreElements, std::vector<OPCBROWSEELEMENT>* browseElements),                                  \
      (itemID, continuationPoint, maxElementsReturned, browseFilter, elementNameFilter, vendorFilter,       \
       returnAllProperties, returnPropertyValues, propertyIDs, moreElements, browseElements))
ORVIK_OPC_INTERFACE(IOPCBrowse, IUnknown)

#define ORVIK_COM_METHODS_IOPCItemIO(M)                                                                     \
    M(Read,                                                                                                 \
      (std::span<const std::string> itemIDs, std::span<const DWORD> maxAges, std::vector<VARIANT> * values, \
       std::vector<WORD> * qualities, std::vector<FILETIME> * timeStamps, std::vector<HRESULT> * errors),   \
      (itemIDs, maxAges, values, qualities, timeStamps, errors))                                            \
    M(WriteVQT,                                                                                             \
      (std::span<const std::string> itemIDs, std::span<const OPCITEMVQT> itemVQT,                           \
       std::vector<HRESULT> * errors),                                                                      \
      (itemIDs, itemVQT, errors))
ORVIK_OPC_INTERFACE(IOPCItemIO, IUnknown)

// The group.

#define ORVIK_COM_METHODS_IOPCGroupStateMgt(M)                                                               \
    M(GetState,                                                                                              \
      (DWORD * updateRate, BOOL * active, std::string * name, LONG * timeBias, FLOAT * percentDeadband,      \
       LCID * locale, OPCHANDLE * clientGroup, OPCHANDLE * serverGroup),                                     \
      (updateRate, active, name, timeBias, percentDeadband, locale, clientGroup, serverGroup))               \
    M(SetState,                                                                                              \
      (const DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, const BOOL* active, const LONG* timeBias, \
       const FLOAT* percentDeadband, const LCID* locale, const OPCHANDLE* clientGroup),                      \
      (requestedUpdateRate, revisedUpdateRate, active, timeBias, percentDeadband, locale, clientGroup))      \
    M(SetName, (const std::string& name), (name))                                                            \
    M(CloneGroup, (const std::string& name, const IID& iid, void** group), (name, iid, group))
ORVIK_OPC_INTERFACE(IOPCGroupStateMgt, IUnknown)

#define ORVIK_COM_METHODS_IOPCGroupStateMgt2(M)                          \
    M(SetKeepAlive, (DWORD keepAliveTime, DWORD * revisedKeepAliveTime), \
      (keepAliveTime, revisedKeepAliveTime))                             \
    M(GetKeepAlive, (DWORD * keepAliveTime), (keepAliveTime))
ORVIK_OPC_INTERFACE_DERIVED(IOPCGroupStateMgt2, IOPCGroupStateMgt)

struct IEnumOPCItemAttributes;
// The shared list takes the interface's own name as well as its element type, so that a method can
// hand out another enumerator of the same kind. The declaration just above makes that name known
// before the interface is defined.
#define ORVIK_COM_METHODS_IEnumOPCItemAttributes(M) \
    ORVIK_COM_ENUM_METHODS(M, IEnumOPCItemAttributes, OPCITEMATTRIBUTES)
// CreateEnumerator of IOPCItemMgt hands out an enumerator through void**, by IID; this one walks
// the group's items, one OPCITEMATTRIBUTES record per item.
ORVIK_OPC_INTERFACE(IEnumOPCItemAttributes, IUnknown)

#define ORVIK_COM_METHODS_IOPCItemMgt(M)                                                                   \
    M(AddItems,                                                                                            \
      (std::span<const OPCITEMDEF> items, std::vector<OPCITEMRESULT> * results,                            \
       std::vector<HRESULT> * errors),                                                                     \
      (items, results, errors))                                                                            \
    M(ValidateItems,                                                                                       \
      (std::span<const OPCITEMDEF> items, BOOL blobUpdate, std::vector<OPCITEMRESULT> * results,           \
       std::vector<HRESULT> * errors),                                                                     \
      (items, blobUpdate, results, errors))                                                                \
    M(RemoveItems, (std::span<const OPCHANDLE> servers, std::vector<HRESULT> * errors), (servers, errors)) \
    M(SetActiveState, (std::span<const OPCHANDLE> servers, BOOL active, std::vector<HRESULT> * errors),    \
      (servers, active, errors))                                                                           \
    M(SetClientHandles,                                                                                    \
      (std::span<const OPCHANDLE> servers, std::span<const OPCHANDLE> clients,                             \
       std::vector<HRESULT> * errors),                                                                     \
      (servers, clients, errors))                                                                          \
    M(SetDatatypes,                                                                                        \
      (std::span<const OPCHANDLE> servers, std::span<const VARTYPE> requestedDataTypes,                    \
       std::vector<HRESULT> * errors),                                                                     \
      (servers, requestedDataTypes, errors))                                                               \
    M(CreateEnumerator, (const IID& iid, void** enumerator), (iid, enumerator))
ORVIK_OPC_INTERFACE(IOPCItemMgt, IUnknown)

#define ORVIK_COM_METHODS_IOPCSyncIO(M)                                                                  \
    M(Read,                                                                                              \
      (OPCDATASOURCE source, std::span<const OPCHANDLE> servers, std::vector<OPCITEMSTATE> * itemValues, \
       std::vector<HRESULT> * errors),                                                                   \
      (source, servers, itemValues, errors))                                                             \
    M(Write,                                                                                             \
      (std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues,                          \
       std::vector<HRESULT> * errors),                                                                   \
      (servers, itemValues, errors))
ORVIK_OPC_INTERFACE(IOPCSyncIO, IUnknown)

#define ORVIK_COM_METHODS_IOPCSyncIO2(M)                                                                  \
    M(ReadMaxAge,                                                                                         \
      (std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges, std::vector<VARIANT> * values, \
       std::vector<WORD> * qualities, std::vector<FILETIME> * timeStamps, std::vector<HRESULT> * errors), \
      (servers, maxAges, values, qualities, timeStamps, errors))                                          \
    M(WriteVQT,                                                                                           \
      (std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT,                           \
       std::vector<HRESULT> * errors),                                                                    \
      (servers, itemVQT, errors))
ORVIK_OPC_INTERFACE_DERIVED(IOPCSyncIO2, IOPCSyncIO)

#define ORVIK_COM_METHODS_IOPCAsyncIO2(M)                                                            \
    M(Read,                                                                                          \
      (std::span<const OPCHANDLE> servers, DWORD transactionID, DWORD * cancelID,                    \
       std::vector<HRESULT> * errors),                                                               \
      (servers, transactionID, cancelID, errors))                                                    \
    M(Write,                                                                                         \
      (std::span<const OPCHANDLE> servers, std::span<const VARIANT> itemValues, DWORD transactionID, \
       DWORD * cancelID, std::vector<HRESULT> * errors),                                             \
      (servers, itemValues, transactionID, cancelID, errors))                                        \
    M(Refresh2, (OPCDATASOURCE source, DWORD transactionID, DWORD * cancelID),                       \
      (source, transactionID, cancelID))                                                             \
    M(Cancel2, (DWORD cancelID), (cancelID))                                                         \
    M(SetEnable, (BOOL enable), (enable))                                                            \
    M(GetEnable, (BOOL * enable), (enable))
ORVIK_OPC_INTERFACE(IOPCAsyncIO2, IUnknown)

#define ORVIK_COM_METHODS_IOPCAsyncIO3(M)                                                            \
    M(ReadMaxAge,                                                                                    \
      (std::span<const OPCHANDLE> servers, std::span<const DWORD> maxAges, DWORD transactionID,      \
       DWORD * cancelID, std::vector<HRESULT> * errors),                                             \
      (servers, maxAges, transactionID, cancelID, errors))                                           \
    M(WriteVQT,                                                                                      \
      (std::span<const OPCHANDLE> servers, std::span<const OPCITEMVQT> itemVQT, DWORD transactionID, \
       DWORD * cancelID, std::vector<HRESULT> * errors),                                             \
      (servers, itemVQT, transactionID, cancelID, errors))                                           \
    M(RefreshMaxAge, (DWORD maxAge, DWORD transactionID, DWORD * cancelID), (maxAge, transactionID, cancelID))
ORVIK_OPC_INTERFACE_DERIVED(IOPCAsyncIO3, IOPCAsyncIO2)

#define ORVIK_COM_METHODS_IOPCItemDeadbandMgt(M)                                              \
    M(SetItemDeadband,                                                                        \
      (std::span<const OPCHANDLE> servers, std::span<const FLOAT> percentDeadbands,           \
       std::vector<HRESULT> * errors),                                                        \
      (servers, percentDeadbands, errors))                                                    \
    M(GetItemDeadband,                                                                        \
      (std::span<const OPCHANDLE> servers, std::vector<FLOAT> * percentDeadbands,             \
       std::vector<HRESULT> * errors),                                                        \
      (servers, percentDeadbands, errors))                                                    \
    M(ClearItemDeadband, (std::span<const OPCHANDLE> servers, std::vector<HRESULT> * errors), \
      (servers, errors))
ORVIK_OPC_INTERFACE(IOPCItemDeadbandMgt, IUnknown)

// The client's sink of a group. The arrays of OnDataChange and OnReadComplete run in parallel, one
// entry per item.
#define ORVIK_COM_METHODS_IOPCDataCallback(M)                                                             \
    M(OnDataChange,                                                                                       \
      (DWORD transactionID, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,                  \
       std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,                           \
       std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,                             \
       std::span<const HRESULT> errors),                                                                  \
      (transactionID, group, masterQuality, masterError, clientItems, values, qualities, timeStamps,      \
       errors))                                                                                           \
    M(OnReadComplete,                                                                                     \
      (DWORD transactionID, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,                  \
       std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,                           \
       std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,                             \
       std::span<const HRESULT> errors),                                                                  \
      (transactionID, group, masterQuality, masterError, clientItems, values, qualities, timeStamps,      \
       errors))                                                                                           \
    M(OnWriteComplete,                                                                                    \
      (DWORD transactionID, OPCHANDLE group, HRESULT masterError, std::span<const OPCHANDLE> clientItems, \
       std::span<const HRESULT> errors),                                                                  \
      (transactionID, group, masterError, clientItems, errors))                                           \
    M(OnCancelComplete, (DWORD transactionID, OPCHANDLE group), (transactionID, group))
ORVIK_OPC_INTERFACE(IOPCDataCallback, IUnknown)

}  // namespace orvik
