#pragma once
// The OPC UA server library: the functions the OPC UA hub imports, with their records. The server
// itself runs in a helper Node.js process (node-opcua) that this library starts and drives over a
// socketpair; node ids are chosen here, so adding a node never waits for the helper.
//
// Texts in records and callbacks are zero-terminated UTF-16 and live only for the call. Callbacks
// arrive on the library's threads: session, log and node events on its reader thread, tag writes on
// a small pool of write threads (never after StopServers has returned).
//
// A helper that dies while the server runs is started again after a growing pause, with the same
// address space and the last value of every node; the caller's pushes go on meanwhile.
#include <cstdint>
#include <string>

#include "opcua/NodeLibTexts.h"
#include "opcua/OPCUAValue.h"

namespace orvik {

// Log lines of the library: source name ("" for the application log, else "Server") and text.
using TOnUaLogEvent = void (*)(const char16_t* sourceName, const char16_t* text);
// Client writes: count records, each with the node's tag key in Tag, a pointer to the value coded
// by the type code in DataType (nil when there is none). Timestamp is not filled. Status comes in
// as 0; the callee leaves it 0 for a write it took and sets a bad status (0x80000000 or above) for
// one that failed or was refused, which is what that client is answered (a known OPC UA code such
// as BadOutOfRange as it is, any other as Bad). All records of one call share a write queue
// (TUaNode::WriteQueue); calls of one queue come one at a time in the order the writes arrived,
// calls of different queues may run at the same time, so one slow device holds up only its own.
using TOnUaTagWriteEvent = void (*)(std::uint32_t count, TItemValue* records);
// Session activated or closed; the session name may be empty.
using TOnUaSessionEvent = void (*)(const char16_t* sessionName);
// A node that AddOPCTag accepted but the server could not make: the node record's Tag and why.
// The node has no value from then on.
using TOnUaAddTagErrorEvent = void (*)(std::uint32_t tag, const char16_t* error);

// Login kinds (auth mask) and security policies (policy mask).
inline constexpr std::uint32_t uaAuthAnonymous = 1;
inline constexpr std::uint32_t uaAuthPassword = 2;
inline constexpr std::uint32_t uaAuthCertificate = 4;
inline constexpr std::uint32_t uaPolicyNone = 1;
inline constexpr std::uint32_t uaPolicyBasic128Rsa15 = 2;
inline constexpr std::uint32_t uaPolicyBasic256 = 4;
inline constexpr std::uint32_t uaPolicyBasic256Sha256 = 8;
inline constexpr std::uint32_t uaPolicyAes128Sha256RsaOaep = 16;
inline constexpr std::uint32_t uaPolicyAes256Sha256RsaPss = 32;

// Type codes: OPC UA built-in type identifiers less one, plus 130 for a Unix time.
inline constexpr std::uint32_t uaBoolean = 0, uaSByte = 1, uaByte = 2, uaInt16 = 3, uaUInt16 = 4, uaInt32 = 5,
                               uaUInt32 = 6, uaInt64 = 7, uaUInt64 = 8, uaFloat = 9, uaDouble = 10,
                               uaString = 11, uaDateTime = 12, uaLocalizedText = 20, uaUnixTime = 130;
bool IsUaTypeCode(std::uint32_t code);

// Status codes a write callback may answer with.
inline constexpr std::uint32_t uaBadOutOfRange = 0x803C0000u;
inline constexpr std::uint32_t uaBadTypeMismatch = 0x80740000u;
inline constexpr std::uint32_t uaBadDeviceFailure = 0x808B0000u;
inline constexpr std::uint32_t uaBadTimeout = 0x800A0000u;
inline constexpr std::uint32_t uaBadNoCommunication = 0x80310000u;

// The longest text a client may write to a string node, in UTF-8 bytes: the server answers a longer
// one BadOutOfRange itself, so it never reaches the write callback (or this process's memory).
inline constexpr std::uint32_t uaLongestWrittenText = 64u << 10;

struct TUaAccount {
    const char16_t* Login = nullptr;
    const char16_t* Password = nullptr;  // plain; travels only over the helper's channel
};

// Server start record.
struct TUaServerInit {
    std::int64_t BuildTime = 0;  // seconds since 1970, 0 when unknown
    const char16_t* FileVersion = nullptr;
    // <data>/PKI/opcua: the server's certificate, the stores of client applications (trusted/,
    // untrusted/) and of user certificates for the certificate login (user/trusted/, user/untrusted/)
    const char16_t* CertificatesRoot = nullptr;
    const char16_t* CertificatesPath = nullptr;  // a folder of its own for all of that; nil: the root
    const char16_t* RootNodeName = nullptr;      // folder under Objects
    std::uint32_t PolicyMask = 0;
    std::uint32_t AuthMask = 0;
    std::uint32_t AccountsCount = 0;
    const TUaAccount* Accounts = nullptr;
    std::uint16_t Port = 0;
    std::uint8_t AcceptAllCertificates = 0;
    std::uint8_t HasIdentifiers = 0;  // Identifier of the node records was saved by an earlier run
};

// Node record.
struct TUaNode {
    const char16_t* Name = nullptr;
    const char16_t* Path = nullptr;  // dot-separated folders under the root node
    const char16_t* Description = nullptr;
    std::uint32_t Server = 0;      // what InitServer returned
    std::uint32_t Tag = 0;         // the caller's key, handed back in write records
    std::uint32_t DataType = 0;    // type code
    std::uint32_t Identifier = 0;  // saved numeric node id; 0 or 0xFFFFFFFF: none yet
    std::uint8_t Access = 1;       // 1 read, 3 read and write
    std::uint8_t UpdateWithoutChanges = 0;
    std::uint32_t WriteQueue = 0;  // writes of one queue keep their order (one per device)
};

void SetOnLogEvent(TOnUaLogEvent callback);
// Makes the server's certificate and key under rootFolder ("own/certs/certificate.pem",
// "own/private/private_key.pem") unless both exist and replace is 0; keySize2048 1 gives a 2048-bit
// key, 0 a 4096-bit one. Blocks until they exist; false (and a log line) when that failed, false
// and no line when CancelServersStart ended it. reason, when given, gets what the log line says.
bool CreateSertificate(const char16_t* rootFolder, int replace, int keySize2048,
                       std::string* reason = nullptr);
void SetOnTagWriteEvent(TOnUaTagWriteEvent callback);
void SetOnActivateSessionEvent(TOnUaSessionEvent callback);
void SetOnCloseSessionEvent(TOnUaSessionEvent callback);
void SetOnAddTagErrorEvent(TOnUaAddTagErrorEvent callback);
// Starts the helper and hands it the settings. Returns the server value for AddOPCTag, 0 when
// the helper could not be started. A server still running is stopped first.
std::uint32_t InitServer(const TUaServerInit* init);
// Node handle (-1 on failure) and, through identifier, the numeric node id used: the saved one when
// it is free, else a fresh one.
std::int32_t AddOPCTag(const TUaNode* node, std::uint32_t* identifier);
// Builds the address space and opens the endpoint; true once clients can connect. From then on a
// helper that dies is started again (logged), until StopServers.
bool StartServers();
// Any thread, also inside the session callback, before or after StartServers: copies the value
// (coded by the node's type code, nil for a status-only change), the status and the source time
// (Timestamp: when the device gave the value, milliseconds since 1970 UTC; 0 when not known); the
// push goes out with the next batch. The last push of every node is kept for a restarted helper.
void UpdateTagValue(const TItemValue* value);
void StopServers();
void DeinitServers();
// Any thread, at once, also while StartServers waits (it does not wait for the other calls): the
// program is stopping. A StartServers under way returns false without waiting for the helper, a
// helper that serves nobody yet is ended, and none is started again. StopServers still follows. A
// CreateSertificate under way ends at once (its helper killed); the caller starts none after a stop.
void CancelServersStart();

// Whether the helper serves clients now: false before StartServers, after StopServers and while a
// helper that died is being started again (its death is logged and closes the sessions it had).
bool ServersRunning();
// The port the endpoint listens on (the one asked for), 0 when not running.
std::uint16_t ServersPort();

// Where the helper program lives (default: the source tree's opcua/helper) and which
// node binary runs it (default: "node" from PATH). Set before InitServer.
void SetOPCUAHelperFolder(const std::string& folder);
void SetOPCUANodeBinary(const std::string& path);
std::string GetOPCUAHelperFolder();

// The library's log lines become OPC UA log records (source code 16) of the source they name;
// lines without a source go to the application log.
void OPCUAInitLogs();
void OPCUADeinitLogs();
// The log callback OPCUAInitLogs installs: trims the text, then logs it as said above.
void OPCUALogEvent(const char16_t* sourceName, const char16_t* text);

// Text conversions for the library's UTF-16 boundary.
std::u16string UaUtf8ToUtf16(const std::string& text);
std::string UaUtf16ToUtf8(const char16_t* text);

}  // namespace orvik
