/*
 * Declares the interfaces as method lists, each ending in an ORVIK_OPC_INTERFACE line that names
 * the interface and its base. A list macro applies its argument M to one triple per method: name,
 * parenthesised parameters, bare argument names. The triple's two parenthesised parts must keep
 * the same order and number. Control starts at IOPCHDA_Server, where GetItemHandles trades item
 * IDs and client handles for server handles; the reads and updates take those until
 * ReleaseItemHandles. Asynchronous reads take a transactionID and give out a cancelID, and the
 * callback carries these back so that a client can match answers to requests.
 */
#pragma once
// The OPC HDA 1.20 declarations: the server object's HDA interfaces (server, synchronous reads and
// updates, asynchronous reads), the browser and the client's HDA callback, with their records,
// enumerations and constants. Counts of the published methods and records are the sizes of the
// spans and vectors; the memory rule is in OpcCommon.h. Annotations and playback are not served:
// only their identities are declared (OpcIIDs.h).
#include "com/OpcCommon.h"

namespace orvik {

// GetHistorianStatus reports this through its first pointer. Zero is not a named state, so a
// zeroed variable can be told from a reported one. The DWORD base fixes the size at 32 bits, and
// as the enum is unscoped, its enumerators convert to DWORD silently while a DWORD needs a cast to
// come back.
enum OPCHDA_SERVERSTATUS : DWORD { OPCHDA_UP = 1, OPCHDA_DOWN = 2, OPCHDA_INDETERMINATE = 3 };
// Says how ChangeBrowsePosition moves the browser. The position belongs to the browser object, so
// two moves in a row build on each other: DOWN twice goes two levels below the start, and one UP
// then leaves it one level below.
enum OPCHDA_BROWSEDIRECTION : DWORD {
    OPCHDA_BROWSE_UP = 1,
    OPCHDA_BROWSE_DOWN = 2,
    // An absolute move: the name gives the target itself, so the result does not depend on where
    // the browser stood before, unlike the two relative moves.
    OPCHDA_BROWSE_DIRECT = 3
};
// GetEnum takes exactly one of these. They are consecutive choices and not mask bits:
// OPCHDA_BRANCH | OPCHDA_LEAF is 1 | 2 = 3, which is OPCHDA_FLAT, so a server must compare for
// equality and not test bits.
enum OPCHDA_BROWSETYPE : DWORD { OPCHDA_BRANCH = 1, OPCHDA_LEAF = 2, OPCHDA_FLAT = 3, OPCHDA_ITEMS = 4 };
// CreateBrowse takes a span of these beside the attribute IDs and the filter values; entry i of
// the three spans forms one condition. Each span has its own size and the signature does not tie
// them together, so equal sizes are a precondition to check before indexing.
enum OPCHDA_OPERATORCODES : DWORD {
    OPCHDA_EQUAL = 1,
    OPCHDA_LESS = 2,
    // The values build on three bits, 1 for equal, 2 for less and 4 for greater: this one is 2 | 1
    // = 3, greater-or-equal is 4 | 1 = 5 and not-equal is 2 | 4 = 6. Renumbering one would break
    // that relation as well as the agreement with clients.
    OPCHDA_LESSEQUAL = 3,
    OPCHDA_GREATER = 4,
    OPCHDA_GREATEREQUAL = 5,
    OPCHDA_NOTEQUAL = 6
};
// The kind of change recorded for a value in OPCHDA_MODIFIEDITEM. The numbers are separate from
// the capability bits below: 4 means a deletion here, but the insert-or-replace bit there, so the
// two enums must not be cast into each other.
enum OPCHDA_EDITTYPE : DWORD {
    OPCHDA_INSERT = 1,
    OPCHDA_REPLACE = 2,
    OPCHDA_INSERTREPLACE = 3,
    // One value covers deletion by time range and by single time stamps, while the capabilities
    // give DeleteRaw and DeleteAtTime a bit each. The edit type alone therefore does not show
    // which of the two calls removed a value.
    OPCHDA_DELETE = 4
};
// A mask of the update operations a server offers.
enum OPCHDA_UPDATECAPABILITIES : DWORD {
    // QueryCapabilities returns these combined. A server offering the first three operations
    // reports 0x01 | 0x02 | 0x04 = 0x07, a value with no enumerator of its own; the fixed DWORD
    // base makes it valid to hold. The OR yields an integer, so it needs a cast back to the enum,
    // and a client tests it with & and not ==.
    OPCHDA_INSERTCAP = 0x01,
    OPCHDA_REPLACECAP = 0x02,
    // A bit of its own and not the sum of the two above: 0x01 | 0x02 = 0x03 leaves it clear. A
    // client must test 0x04 before it calls InsertReplace, even when insert and replace are both
    // offered.
    OPCHDA_INSERTREPLACECAP = 0x04,
    // Belongs to DeleteRaw, which removes a span between two times for a list of items.
    OPCHDA_DELETERAWCAP = 0x08,
    // Belongs to DeleteAtTime, which takes explicit time stamps beside the server handles instead
    // of a start and an end.
    OPCHDA_DELETEATTIMECAP = 0x10
};

// The aggregate of raw values.
inline constexpr DWORD OPCHDA_NOAGGREGATE = 0;

// Item attribute IDs served here.
inline constexpr DWORD OPCHDA_DATA_TYPE = 0x01;
// The IDs are agreed numbers shared with clients, so they must keep their values.
// GetItemAttributes reports IDs, names, descriptions and data types as four vectors, and entry i
// of each describes the same attribute.
inline constexpr DWORD OPCHDA_DESCRIPTION = 0x02;
// The jump from 0x02 to 0x0D (13) means that an ID cannot serve as an index into a table of the
// three attributes; look it up by value.
inline constexpr DWORD OPCHDA_ITEMID = 0x0D;

// Flags an HDA quality carries above the DA quality word.
inline constexpr DWORD OPCHDA_EXTRADATA = 0x00010000;
// Every flag of this group is a single bit at or above bit 16, which leaves the low word free for
// the DA quality. A good quality 0x00C0 on a raw value makes 0x000400C0: masking with 0xFFFF gives
// back 0x00C0, and masking with 0xFFFF0000 gives the flag 0x00040000.
inline constexpr DWORD OPCHDA_INTERPOLATED = 0x00020000;
// Marks a value as stored, in contrast to the interpolated flag above and the calculated one
// below. Having no aggregate is expressed separately, by OPCHDA_NOAGGREGATE in the item record.
inline constexpr DWORD OPCHDA_RAW = 0x00040000;
inline constexpr DWORD OPCHDA_CALCULATED = 0x00080000;
// Concerns ReadRaw with its bounds argument set: the client asked for values at the edges of the
// range, and this flag marks an edge for which none was found.
inline constexpr DWORD OPCHDA_NOBOUND = 0x00100000;
// Travels in the quality of an entry, so the entry still takes its place in all parallel vectors;
// a reader must check the quality before using the value beside it.
inline constexpr DWORD OPCHDA_NODATA = 0x00200000;
inline constexpr DWORD OPCHDA_DATALOST = 0x00400000;
inline constexpr DWORD OPCHDA_CONVERSION = 0x00800000;
// The only flag of the group in the top byte, at bit 24. Code that keeps just the low 24 bits of a
// quality would lose it.
inline constexpr DWORD OPCHDA_PARTIAL = 0x01000000;

// A time given as text (bString) or as a UTC FILETIME. The reads take it in and out: a server that
// parses the text writes the time it found back into ftTime.
struct OPCHDA_TIME {
    // Selects which of the two members below counts: non-zero for the text, zero for ftTime. The
    // default is zero, so a caller who fills only szTime must also set this, or the text is not
    // selected.
    BOOL bString = 0;
    // HDA allows relative text such as NOW-1H, whose meaning depends on when it is parsed. The
    // FILETIME written back tells the client which instant was really used.
    std::string szTime;
    // Counts 100-nanosecond steps since the start of 1601 UTC. As the reads may write here, their
    // OPCHDA_TIME parameters are non-const pointers, and a record reused for a second call can
    // hold the first call's result. The same type also serves as a duration in resampleInterval
    // and updateInterval, where 10 seconds is 100,000,000 steps.
    FILETIME ftTime;
};

// The values of one item; the three vectors run in parallel.
struct OPCHDA_ITEM {
    // The client's own number for the item, as given to GetItemHandles, and not the server handle
    // that the reads take. It lets a client find its item in an answer or a callback without
    // keeping the server's numbering.
    OPCHANDLE hClient = 0;
    // The default fits raw reads. For ReadProcessed the client passes a span of aggregate IDs
    // beside the server handles, and this member says which one the values come from; two records
    // may share an hClient and differ only here.
    DWORD haAggregate = OPCHDA_NOAGGREGATE;
    // Its size is the number of values, as no separate count is kept. Code that adds a value must
    // append to all three vectors, or every later index pairs a time with the wrong quality or
    // value.
    std::vector<FILETIME> pftTimeStamps;
    // A DWORD and not the 16-bit DA quality, because the OPCHDA_ flags sit above bit 15. Narrowing
    // an entry to a WORD would drop them silently.
    std::vector<DWORD> pdwQualities;
    // Each VARIANT carries its own type, so a reader must look at the type of the entry it uses
    // and not assume that of the first. An entry without data still needs an element here to keep
    // the indexes aligned.
    std::vector<VARIANT> pvDataValues;
};

// The values of one attribute of an item; the two vectors run in parallel.
struct OPCHDA_ATTRIBUTE {
    // ReadAttribute takes one item and a list of attributes, so the records of one answer differ
    // by dwAttributeID and not by this handle. OnReadAttributeComplete also passes the client
    // handle as an argument of its own.
    OPCHANDLE hClient = 0;
    // The default 0 is none of the attribute IDs defined above, so a record that was never filled
    // can be recognised.
    DWORD dwAttributeID = 0;
    // A vector and not a single time, because attributes are read over a start and an end and may
    // have changed within that range.
    std::vector<FILETIME> ftTimeStamps;
    std::vector<VARIANT> vAttributeValues;
};

// The changed values of one item with who changed them and how; the vectors run in parallel.
struct OPCHDA_MODIFIEDITEM {
    // As in OPCHDA_ITEM, the client's handle. ReadModified and OnReadModifiedComplete use this
    // record, so the change details do not burden ordinary reads.
    OPCHANDLE hClient = 0;
    // The time the value stands for. It need not be unique: a value changed twice can give two
    // entries with the same stamp, so it must not be used alone as a key.
    std::vector<FILETIME> pftTimeStamps;
    std::vector<DWORD> pdwQualities;
    std::vector<VARIANT> pvDataValues;
    // When the change was made, as opposed to the time the value belongs to. A 10:00 value
    // corrected at 14:30 has 10:00 in pftTimeStamps and 14:30 here, at the same index.
    std::vector<FILETIME> pftModificationTime;
    // Holds an enum with no zero enumerator, so growing it with resize() leaves entries of 0 that
    // name no edit; each needs its real type assigned.
    std::vector<OPCHDA_EDITTYPE> pEditType;
    std::vector<std::string> szUser;
};

// The annotations of one item; the vectors run in parallel.
struct OPCHDA_ANNOTATION {
    // This record is needed even without annotation reads, because the parameter list of
    // OnReadAnnotations in the callback names it.
    OPCHANDLE hClient = 0;
    std::vector<FILETIME> ftTimeStamps;
    std::vector<std::string> szAnnotation;
    // When the annotation was made, while ftTimeStamps holds the time in the data that it refers
    // to; the two can lie far apart.
    std::vector<FILETIME> ftAnnotationTime;
    std::vector<std::string> szUser;
};

// The browser. A null node of GetItemID (nil in the published method) differs from an empty one.
#define ORVIK_COM_METHODS_IOPCHDA_Browser(M)                                                                \
    M(GetEnum, (OPCHDA_BROWSETYPE browseType, IEnumString * *enumerator), (browseType, enumerator))         \
    M(ChangeBrowsePosition, (OPCHDA_BROWSEDIRECTION direction, const std::string& name), (direction, name)) \
    M(GetItemID, (const std::string* node, std::string* itemID), (node, itemID))                            \
    M(GetBranchPosition, (std::string * branchPosition), (branchPosition))
// CreateBrowse hands out this object with the filters already given, so no method here takes one.
// It keeps a current branch between calls: ChangeBrowsePosition moves it, GetBranchPosition
// reports it and GetEnum lists relative to it, so a move must come before the listing it is meant
// for. Sharing one browser between two walks would mix their positions. By the COM rule the caller
// releases the enumerator it receives. Only GetItemID takes its input name by pointer, since a
// reference, as in ChangeBrowsePosition, could not express null.
ORVIK_OPC_INTERFACE(IOPCHDA_Browser, IUnknown)

#define ORVIK_COM_METHODS_IOPCHDA_Server(M)                                                             \
    M(GetItemAttributes,                                                                                \
      (std::vector<DWORD> * attributeIDs, std::vector<std::string> * names,                             \
       std::vector<std::string> * descriptions, std::vector<VARTYPE> * dataTypes),                      \
      (attributeIDs, names, descriptions, dataTypes))                                                   \
    M(GetAggregates,                                                                                    \
      (std::vector<DWORD> * aggregateIDs, std::vector<std::string> * names,                             \
       std::vector<std::string> * descriptions),                                                        \
      (aggregateIDs, names, descriptions))                                                              \
    M(GetHistorianStatus,                                                                               \
      (OPCHDA_SERVERSTATUS * status, FILETIME * currentTime, FILETIME * startTime, WORD * majorVersion, \
       WORD * minorVersion, WORD * buildNumber, DWORD * maxReturnValues, std::string * statusString,    \
       std::string * vendorInfo),                                                                       \
      (status, currentTime, startTime, majorVersion, minorVersion, buildNumber, maxReturnValues,        \
       statusString, vendorInfo))                                                                       \
    M(GetItemHandles,                                                                                   \
      (std::span<const std::string> itemIDs, std::span<const OPCHANDLE> clients,                        \
       std::vector<OPCHANDLE> * servers, std::vector<HRESULT> * errors),                                \
      (itemIDs, clients, servers, errors))                                                              \
    M(ReleaseItemHandles, (std::span<const OPCHANDLE> servers, std::vector<HRESULT> * errors),          \
      (servers, errors))                                                                                \
    M(ValidateItemIDs, (std::span<const std::string> itemIDs, std::vector<HRESULT> * errors),           \
      (itemIDs, errors))                                                                                \
    M(CreateBrowse,                                                                                     \
      (std::span<const DWORD> attributeIDs, std::span<const OPCHDA_OPERATORCODES> operators,            \
       std::span<const VARIANT> filters, IOPCHDA_Browser * *browser, std::vector<HRESULT> * errors),    \
      (attributeIDs, operators, filters, browser, errors))
ORVIK_OPC_INTERFACE(IOPCHDA_Server, IUnknown)

#define ORVIK_COM_METHODS_IOPCHDA_SyncRead(M)                                                               \
    M(ReadRaw,                                                                                              \
      (OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, DWORD numValues, BOOL bounds,                        \
       std::span<const OPCHANDLE> servers, std::vector<OPCHDA_ITEM> * itemValues,                           \
       std::vector<HRESULT> * errors),                                                                      \
      (startTime, endTime, numValues, bounds, servers, itemValues, errors))                                 \
    M(ReadProcessed,                                                                                        \
      (OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, FILETIME resampleInterval,                           \
       std::span<const OPCHANDLE> servers, std::span<const DWORD> aggregates,                               \
       std::vector<OPCHDA_ITEM> * itemValues, std::vector<HRESULT> * errors),                               \
      (startTime, endTime, resampleInterval, servers, aggregates, itemValues, errors))                      \
    M(ReadAtTime,                                                                                           \
      (std::span<const FILETIME> timeStamps, std::span<const OPCHANDLE> servers,                            \
       std::vector<OPCHDA_ITEM> * itemValues, std::vector<HRESULT> * errors),                               \
      (timeStamps, servers, itemValues, errors))                                                            \
    M(ReadModified,                                                                                         \
      (OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, DWORD numValues, std::span<const OPCHANDLE> servers, \
       std::vector<OPCHDA_MODIFIEDITEM> * itemValues, std::vector<HRESULT> * errors),                       \
      (startTime, endTime, numValues, servers, itemValues, errors))                                         \
    M(ReadAttribute,                                                                                        \
      (OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, OPCHANDLE server,                                    \
       std::span<const DWORD> attributeIDs, std::vector<OPCHDA_ATTRIBUTE> * attributeValues,                \
       std::vector<HRESULT> * errors),                                                                      \
      (startTime, endTime, server, attributeIDs, attributeValues, errors))
ORVIK_OPC_INTERFACE(IOPCHDA_SyncRead, IUnknown)

#define ORVIK_COM_METHODS_IOPCHDA_SyncUpdate(M)                                                           \
    M(QueryCapabilities, (OPCHDA_UPDATECAPABILITIES * capabilities), (capabilities))                      \
    M(Insert,                                                                                             \
      (std::span<const OPCHANDLE> servers, std::span<const FILETIME> timeStamps,                          \
       std::span<const VARIANT> values, std::span<const DWORD> qualities, std::vector<HRESULT> * errors), \
      (servers, timeStamps, values, qualities, errors))                                                   \
    M(Replace,                                                                                            \
      (std::span<const OPCHANDLE> servers, std::span<const FILETIME> timeStamps,                          \
       std::span<const VARIANT> values, std::span<const DWORD> qualities, std::vector<HRESULT> * errors), \
      (servers, timeStamps, values, qualities, errors))                                                   \
    M(InsertReplace,                                                                                      \
      (std::span<const OPCHANDLE> servers, std::span<const FILETIME> timeStamps,                          \
       std::span<const VARIANT> values, std::span<const DWORD> qualities, std::vector<HRESULT> * errors), \
      (servers, timeStamps, values, qualities, errors))                                                   \
    M(DeleteRaw,                                                                                          \
      (OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, std::span<const OPCHANDLE> servers,                \
       std::vector<HRESULT> * errors),                                                                    \
      (startTime, endTime, servers, errors))                                                              \
    M(DeleteAtTime,                                                                                       \
      (std::span<const OPCHANDLE> servers, std::span<const FILETIME> timeStamps,                          \
       std::vector<HRESULT> * errors),                                                                    \
      (servers, timeStamps, errors))
ORVIK_OPC_INTERFACE(IOPCHDA_SyncUpdate, IUnknown)

#define ORVIK_COM_METHODS_IOPCHDA_AsyncRead(M)                                                            \
    M(ReadRaw,                                                                                            \
      (DWORD transactionID, OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, DWORD numValues, BOOL bounds, \
       std::span<const OPCHANDLE> servers, DWORD * cancelID, std::vector<HRESULT> * errors),              \
      (transactionID, startTime, endTime, numValues, bounds, servers, cancelID, errors))                  \
    M(AdviseRaw,                                                                                          \
      (DWORD transactionID, OPCHDA_TIME * startTime, FILETIME updateInterval,                             \
       std::span<const OPCHANDLE> servers, DWORD * cancelID, std::vector<HRESULT> * errors),              \
      (transactionID, startTime, updateInterval, servers, cancelID, errors))                              \
    M(ReadProcessed,                                                                                      \
      (DWORD transactionID, OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, FILETIME resampleInterval,    \
       std::span<const OPCHANDLE> servers, std::span<const DWORD> aggregates, DWORD * cancelID,           \
       std::vector<HRESULT> * errors),                                                                    \
      (transactionID, startTime, endTime, resampleInterval, servers, aggregates, cancelID, errors))       \
    M(AdviseProcessed,                                                                                    \
      (DWORD transactionID, OPCHDA_TIME * startTime, FILETIME resampleInterval,                           \
       std::span<const OPCHANDLE> servers, std::span<const DWORD> aggregates, DWORD numIntervals,         \
       DWORD * cancelID, std::vector<HRESULT> * errors),                                                  \
      (transactionID, startTime, resampleInterval, servers, aggregates, numIntervals, cancelID, errors))  \
    M(ReadAtTime,                                                                                         \
      (DWORD transactionID, std::span<const FILETIME> timeStamps, std::span<const OPCHANDLE> servers,     \
       DWORD * cancelID, std::vector<HRESULT> * errors),                                                  \
      (transactionID, timeStamps, servers, cancelID, errors))                                             \
    M(ReadModified,                                                                                       \
      (DWORD transactionID, OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, DWORD numValues,              \
       std::span<const OPCHANDLE> servers, DWORD * cancelID, std::vector<HRESULT> * errors),              \
      (transactionID, startTime, endTime, numValues, servers, cancelID, errors))                          \
    M(ReadAttribute,                                                                                      \
      (DWORD transactionID, OPCHDA_TIME * startTime, OPCHDA_TIME * endTime, OPCHANDLE server,             \
       std::span<const DWORD> attributeIDs, DWORD * cancelID, std::vector<HRESULT> * errors),             \
      (transactionID, startTime, endTime, server, attributeIDs, cancelID, errors))                        \
    M(Cancel, (DWORD cancelID), (cancelID))
ORVIK_OPC_INTERFACE(IOPCHDA_AsyncRead, IUnknown)

// The client's HDA sink. Each call's arrays are the server's for the call.
#define ORVIK_COM_METHODS_IOPCHDA_DataCallback(M)                                                \
    M(OnDataChange,                                                                              \
      (DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> itemValues,             \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, itemValues, errors))                                               \
    M(OnReadComplete,                                                                            \
      (DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> itemValues,             \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, itemValues, errors))                                               \
    M(OnReadModifiedComplete,                                                                    \
      (DWORD transactionID, HRESULT status, std::span<const OPCHDA_MODIFIEDITEM> itemValues,     \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, itemValues, errors))                                               \
    M(OnReadAttributeComplete,                                                                   \
      (DWORD transactionID, HRESULT status, OPCHANDLE client,                                    \
       std::span<const OPCHDA_ATTRIBUTE> attributeValues, std::span<const HRESULT> errors),      \
      (transactionID, status, client, attributeValues, errors))                                  \
    M(OnReadAnnotations,                                                                         \
      (DWORD transactionID, HRESULT status, std::span<const OPCHDA_ANNOTATION> annotationValues, \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, annotationValues, errors))                                         \
    M(OnInsertAnnotations,                                                                       \
      (DWORD transactionID, HRESULT status, std::span<const OPCHANDLE> clients,                  \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, clients, errors))                                                  \
    M(OnPlayback,                                                                                \
      (DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> itemValues,             \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, itemValues, errors))                                               \
    M(OnUpdateComplete,                                                                          \
      (DWORD transactionID, HRESULT status, std::span<const OPCHANDLE> clients,                  \
       std::span<const HRESULT> errors),                                                         \
      (transactionID, status, clients, errors))                                                  \
    M(OnCancelComplete, (DWORD cancelID), (cancelID))
ORVIK_OPC_INTERFACE(IOPCHDA_DataCallback, IUnknown)

}  // namespace orvik
