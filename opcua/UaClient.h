#pragma once
// The client half of the OPC UA library: connections to foreign OPC UA servers with monitored items
// and writes. The clients run in a helper process of their own (the helper program in client
// mode), started by StartOPCUAClients and ended by StopOPCUAClients; registration is held here until
// then, and every handle is chosen here, so nothing waits for the helper except the start and stop.
//
// Callbacks arrive on the library's reader thread, never after StopOPCUAClients has returned.
#include <cstdint>

#include "opcua/OPCUAValue.h"

namespace orvik {

namespace UaClientTexts {
inline constexpr const char* HelperStartFailed = "OPC UA: не удалось запустить процесс клиентов: %s";
inline constexpr const char* HelperCrashedRestart =
    "OPC UA: процесс клиентов аварийно завершился (%s), клиенты отключены, перезапуск через %d с";
inline constexpr const char* HelperRestarted =
    "OPC UA: процесс клиентов перезапущен, клиенты подключаются заново";
inline constexpr const char* HelperRestartFailed =
    "OPC UA: не удалось перезапустить процесс клиентов: %s; следующая попытка через %d с";
}  // namespace UaClientTexts

// What AddOPCUAClient, AddOPCUAClientItem and WriteValuesToServer return on failure.
inline constexpr std::uint32_t UaInvalidHandle = 0xFFFFFFFFu;

// A client's settings. Url is UTF-8, the other texts UTF-16; null texts are empty. The library
// copies what it keeps.
struct TUaClientParams {
    const char* Url = nullptr;
    const char16_t* Session = nullptr;
    const char16_t* UserName = nullptr;
    const char16_t* Password = nullptr;     // plain; travels only over the helper's channel
    const char16_t* Certificate = nullptr;  // client certificate file; empty: the program's own
    const char16_t* PrivateKey = nullptr;
    const char16_t* ClientName = nullptr;  // the log source of the client's lines
    std::uint32_t ReinitPeriod = 60000;    // ms between connect attempts
    std::uint32_t Timeout = 5000;          // request time-out, ms
    std::uint32_t SessionTimeout = 300000;
    std::uint32_t CheckPeriod = 30000;       // server status check, ms; 0: none
    std::uint32_t PolicyMask = 63;           // the server side's policy bits; 63 all
    std::uint32_t MaxMonItemsPerRead = 100;  // items per subscribe request
    std::uint32_t MaxItemsPerRead = 100;     // items per read request
    std::uint8_t UserToken = 0;              // 0 anonymous, 1 login, 2 certificate, 3 issued
    std::uint8_t SecurityMode = 0;           // 0 none, 1 sign, 2 sign and encrypt
};

// One monitored node.
struct TUaMonitoredItem {
    double DeadbandValue = 0;
    const char16_t* StringId = nullptr;  // identifier type string only
    std::uint32_t NumericId = 0;         // identifier type number only
    std::uint32_t SamplingInterval = 1000;
    std::uint16_t NameSpace = 0;
    std::uint16_t QueueSize = 1;
    std::uint8_t IdentType = 1;      // 0 number, 1 string
    std::uint8_t DeadbandType = 0;   // 0 none, 1 absolute, 2 percent
    std::uint8_t ChangeTrigger = 1;  // 0 status, 1 status and value, 2 status, value and time
    std::uint8_t DiscardOldest = 1;
    std::uint8_t EnableFilter = 0;  // trigger and deadband apply only when set
};

// Count values to write, each with its item handle in Tag, its type code in DataType and Value
// pointing at the native value of that code (UTF-16 text for 11 and 20, 64-bit seconds since 1970
// for 12 and 130). Results is left as it is.
struct TUaWriteRequest {
    std::uint32_t Count = 0;
    TItemValue* Values = nullptr;
    std::uint32_t* Results = nullptr;
};

// A changed value: Tag the item handle, DataType the built-in type id less one (LocalizedText 20),
// Value the native value (nil when there is none), Status the OPC UA status, Timestamp the source
// time (else the server's) in milliseconds since 1970 UTC.
using TOnUaClientTagUpdate = void (*)(const TItemValue* value);
// A finished write: the client, the transaction, and one OPC UA status per written value in the
// order of the request (all Bad when the write did not reach the server).
using TOnUaClientWriteComplete = void (*)(std::uint32_t client, std::uint32_t transaction,
                                          std::uint32_t count, const std::uint32_t* statuses);

// Registration, before StartOPCUAClients. UaInvalidHandle when the parameters are unusable or the
// clients are running.
std::uint32_t AddOPCUAClient(const TUaClientParams* params);
// Item handles are unique in the process. UaInvalidHandle for an unknown client or an item without
// its identifier.
std::uint32_t AddOPCUAClientItem(std::uint32_t client, const TUaMonitoredItem* item);
// Starts the helper with every registered client; it connects and reconnects them on its own. A
// helper that dies is started again after a pause (one second, doubling up to a minute), with every
// client and item under the same handles.
void StartOPCUAClients();
// Ends the helper; no callback comes after it returns. Registration is forgotten.
void StopOPCUAClients();
// Whether the client's session is up; answered from what the helper last reported.
bool GetConnectedState(std::uint32_t client);
void SetOnClientTagUpdateEvent(TOnUaClientTagUpdate callback);
void SetOnClientWriteComplete(TOnUaClientWriteComplete callback);
// Sends the values (copied during the call); the transaction handle, UaInvalidHandle when the
// client is not connected.
std::uint32_t WriteValuesToServer(std::uint32_t client, const TUaWriteRequest* request);

}  // namespace orvik
