#pragma once
// The OPC and COM result codes the server and its clients name: symbolic name and text of each.
// The texts are the program's own and may be translated; the names are fixed.
#include <cstdint>

namespace orvik {

struct TOpcErrorEntry {
    std::uint32_t Code;
    const char* Name;
    const char* Text;
};

// In ascending code order.
inline constexpr TOpcErrorEntry OpcErrorTable[] = {
    {0x00000000u, "S_OK", "Success"},
    {0x0004000Du, "OPC_S_UNSUPPORTEDRATE",
     "The server does not support the requested data rate but will use the closest available rate."},
    {0x0004000Eu, "OPC_S_CLAMP", "A value passed to WRITE was accepted but the output was clamped."},
    {0x0004000Fu, "OPC_S_INUSE",
     "The operation cannot be completed because the object still has references that exist."},
    {0x00040200u, "OPC_S_ALREADYACKED", "The condition has already been acknowleged"},
    {0x00040201u, "OPC_S_INVALIDBUFFERTIME", "The buffer time parameter was invalid"},
    {0x00040202u, "OPC_S_INVALIDMAXSIZE", "The max size parameter was invalid"},
    {0x00040203u, "OPC_S_INVALIDKEEPALIVETIME", "The KeepAliveTime parameter was invalid"},
    {0x00040303u, "OPC_S_LOW_AUTHN_LEVEL", "Server expected higher level of package privacy."},
    {0x00040404u, "OPC_S_DATAQUEUEOVERFLOW", "Data Queue Overflow - Some value transitions were lost."},
    {0x0004040Bu, "OPCCPX_S_FILTER_NO_DATA",
     "The item value is empty because the data filter has excluded all fields."},
    {0x40041002u, "OPC_S_NODATA", "There is no data within the specified parameters"},
    {0x40041003u, "OPC_S_MOREDATA", "There is more data satisfying the query than was returned"},
    {0x40041005u, "OPC_S_CURRENTVALUE",
     "The server only returns current values for the requested item attributes."},
    {0x40041006u, "OPC_S_EXTRADATA", "Additional data satisfying the query was found."},
    {0x4004100Eu, "OPC_S_INSERTED", "The requested insert occurred."},
    {0x4004100Fu, "OPC_S_REPLACED", "The requested replace occurred."},
    {0x80004001u, "E_NOTIMPL", "Not implemented"},
    {0x80004004u, "E_ABORT", "Operation aborted."},
    {0x80004005u, "E_FAIL", "Unspecified error."},
    {0x80041007u, "OPC_W_NOFILTER", "The server does not support this filter."},
    {0x80070057u, "E_INVALIDARG", "One or more arguments are invalid."},
    {0xC0040001u, "OPC_E_INVALIDHANDLE", "The value of the handle is invalid."},
    {0xC0040004u, "OPC_E_BADTYPE",
     "The server cannot convert the data between the\rrequested data type and the canonical data type."},
    {0xC0040005u, "OPC_E_PUBLIC", "The requested operation cannot be done on a public group."},
    {0xC0040006u, "OPC_E_BADRIGHTS", "The Items AccessRights do not allow the operation."},
    {0xC0040007u, "OPC_E_UNKNOWNITEMID", "The item is no longer available in the server address space."},
    {0xC0040008u, "OPC_E_INVALIDITEMID", "The item definition doesn't conform to the server's syntax."},
    {0xC0040009u, "OPC_E_INVALIDFILTER", "The filter string was not valid."},
    {0xC004000Au, "OPC_E_UNKNOWNPATH", "The item's access path is not known to the server."},
    {0xC004000Bu, "OPC_E_RANGE", "The value was out of range."},
    {0xC004000Cu, "OPC_E_DUPLICATENAME", "Duplicate name not allowed."},
    {0xC0040010u, "OPC_E_INVALIDCONFIGFILE", "The server's configuration file is an invalid format."},
    {0xC0040011u, "OPC_E_NOTFOUND", "The server could not locate the requested object."},
    {0xC0040203u, "OPC_E_INVALID_PID", "The server does not recognise the passed property ID."},
    {0xC0040204u, "OPC_E_INVALIDTIME", "The time does not match the latest active time"},
    {0xC0040205u, "OPC_E_BUSY", "A refresh is currently in progress"},
    {0xC0040206u, "OPC_E_NOINFO", "Information is not available"},
    {0xC0040301u, "OPC_E_PRIVATE_ACTIVE", "A session using private OPC credentials is already active."},
    {0xC0040302u, "OPC_E_LOW_IMPERS_LEVEL", "Server requires higher impersonation level to access secured"},
    {0xC0040400u, "OPC_E_DEADBANDNOTSET", "The item deadband has not been set for this item."},
    {0xC0040401u, "OPC_E_DEADBANDNOTSUPPORTED", "The item does not support deadband."},
    {0xC0040402u, "OPC_E_NOBUFFERING",
     "The server does not support buffering of data items that are collected at a faster rate than the group "
     "update rate."},
    {0xC0040403u, "OPC_E_INVALIDCONTINUATIONPOINT", "The continuation point is not valid."},
    {0xC0040405u, "OPC_E_RATENOTSET", "Server does not support requested rate."},
    {0xC0040406u, "OPC_E_NOTSUPPORTED", "The server does not support writing of quality and/or timestamp."},
    {0xC0040407u, "OPCCPX_E_TYPE_CHANGED",
     "The dictionary and/or type description for the item has changed."},
    {0xC0040408u, "OPCCPX_E_FILTER_DUPLICATE", "A data filter item with the specified name already exists."},
    {0xC0040409u, "OPCCPX_E_FILTER_INVALID",
     "The data filter value does not conform to the server's syntax."},
    {0xC004040Au, "OPCCPX_E_FILTER_ERROR",
     "An error occurred when the filter value was applied to the source data."},
    {0xC0041001u, "OPC_E_MAXEXCEEDED", "The maximum number of values requested exceeds the server's limit."},
    {0xC0041004u, "OPC_E_INVALIDAGGREGATE", "The aggregate requested is not valid."},
    {0xC0041008u, "OPC_E_UNKNOWNATTRID", "The server does not support this attribute."},
    {0xC0041009u, "OPC_E_NOT_AVAIL", "The requested aggregate is not available for the specified item."},
    {0xC004100Au, "OPC_E_INVALIDDATATYPE",
     "The supplied value for the attribute is not a correct data type."},
    {0xC004100Bu, "OPC_E_DATAEXISTS", "Unable to insert - data already present."},
    {0xC004100Cu, "OPC_E_INVALIDATTRID", "The supplied attribute ID is not valid."},
    {0xC004100Du, "OPC_E_NODATAEXISTS", "The server has no value for the specified time and item ID."},
    {0xC0048000u, "OPC_E_WRITEQUERY", "Exceeded the maximum number of write queries."},
};

inline constexpr const char* SOpcUnknownErrorName = "Unknown Error";
// Formats the code as eight hexadecimal digits.
inline constexpr const char* SOpcUnknownErrorCodeFmt = "Unknown error code {:08x}";

}  // namespace orvik
