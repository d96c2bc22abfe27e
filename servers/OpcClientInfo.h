#pragma once
// The record the OPC DA engine keeps per connected client: its name, locale, shutdown sink, HDA
// data callback, last update time and server state, and the client's callback thread. The server
// object derives from it (and from the COM object of its interfaces) and gives the group list and
// the disconnect. Also the process-wide table of group server handles.
#include <cstddef>
#include <cstdint>
#include <string>

#include "com/HandleTables.h"
#include "com/OpcDa.h"
#include "com/OpcHda.h"
#include "servers/OpcAsyncCallback.h"
#include "servers/OpcItemServer.h"

namespace orvik {

// LOCALE_SYSTEM_DEFAULT, every client's locale until it sets its own.
inline constexpr LCID OpcDefaultLCID = 2048;

// Every group of every client under its server handle. A group adds itself when made and removes
// itself when freed, both on the main thread; whoever keeps only a handle (a queued callback, a
// client) finds the group, or nothing, there.
THandleTable<TOpcGroupBase*>& OpcGroupHandles();

class TClientInfo : public TOpcClientBase {
public:
    // Starts the client's callback thread.
    TClientInfo();
    // Asks the callback thread to end (it is not waited for).
    ~TClientInfo() override;
    TClientInfo(const TClientInfo&) = delete;
    TClientInfo& operator=(const TClientInfo&) = delete;

    // ---- Given by the server object ----
    virtual std::size_t GroupCount() const = 0;
    virtual TOpcGroupBase* Group(std::size_t index) const = 0;
    // ForceDisconnect (TOpcClientBase) too.

    // ---- TOpcClientBase ----
    std::string GetClientName() const override { return FClientName; }
    // Without a shutdown sink false; else the sink is asked with reason, a failure of that call goes
    // to the item server's ClientCallbackError and is swallowed, and the answer is true.
    bool ShutdownRequest(const std::string& reason) override;

    bool ShutdownRequestAvail() const { return static_cast<bool>(FOPCShutdown); }

    void SetClientName(std::string name) { FClientName = std::move(name); }
    LCID GetLCID() const { return FLCID; }
    void SetLCID(LCID locale) { FLCID = locale; }
    // UTC FILETIME of the client's last refresh or synchronous read; 0 until then.
    FILETIME GetLastUpdateTime() const { return FLastUpdateTime; }
    void SetLastUpdateTime(const FILETIME& time) { FLastUpdateTime = time; }
    OPCSERVERSTATE GetServerState() const { return FServerState; }
    void SetServerState(OPCSERVERSTATE state) { FServerState = state; }

    // The sinks the server object's connection points connect (null when none).
    const ComPtr<IOPCShutdown>& GetShutdownSink() const { return FOPCShutdown; }
    void SetShutdownSink(ComPtr<IOPCShutdown> sink) { FOPCShutdown = std::move(sink); }
    const ComPtr<IOPCHDA_DataCallback>& GetHDADataCallback() const { return FHDA_DataCallback; }
    void SetHDADataCallback(ComPtr<IOPCHDA_DataCallback> sink) { FHDA_DataCallback = std::move(sink); }

    // Where the client's groups queue their data callbacks.
    TAsyncCallbackThread& CallbackThread() { return FCallbackThread; }

private:
    std::string FClientName;
    LCID FLCID = OpcDefaultLCID;
    ComPtr<IOPCShutdown> FOPCShutdown;
    ComPtr<IOPCHDA_DataCallback> FHDA_DataCallback;
    FILETIME FLastUpdateTime{};
    OPCSERVERSTATE FServerState = OPC_STATUS_RUNNING;
    TAsyncCallbackThread FCallbackThread;
};

// Sets the client's last update time to the item server's time stamp and gives it in time (the
// group engine calls it for refreshes and synchronous reads).
void SetLastUpdate(TClientInfo& client, FILETIME& time);

}  // namespace orvik
