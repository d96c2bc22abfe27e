/*
 * Passes shutdown requests and update times between a client's record and the item server, and
 * owns the table of group handles.
 */
#include "servers/OpcClientInfo.h"

#include "servers/OpcUtils.h"

namespace orvik {

THandleTable<TOpcGroupBase*>& OpcGroupHandles() {
    static THandleTable<TOpcGroupBase*> table;
    return table;
}

TClientInfo::TClientInfo() = default;

TClientInfo::~TClientInfo() = default;

bool TClientInfo::ShutdownRequest(const std::string& reason) {
    // A reference of its own keeps the sink alive through the call, even if SetShutdownSink
    // replaces the member meanwhile.
    const ComPtr<IOPCShutdown> sink = FOPCShutdown;
    if (!sink) return false;
    const HRESULT hr = ComBoundary([&] { return sink->ShutdownRequest(reason); });
    if (FAILED(hr)) {
        try {
            if (HasOpcItemServer())
                OpcItemServer().ClientCallbackError(
                    EComError(hr,
                              FormatMessage(static_cast<std::uint32_t>(hr)).value_or(OpcErrorToCodeStr(hr))),
                    *this);
        } catch (...) {
            // the client's failure is only reported
        }
    }
    return true;
}

// Both the caller and the record get the same stamp, because the clock is read once.
void SetLastUpdate(TClientInfo& client, FILETIME& time) {
    OpcItemServer().GetTimeStamp(time);
    client.SetLastUpdateTime(time);
}

}  // namespace orvik
