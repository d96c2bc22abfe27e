#pragma once
// The browse half of the OPC UA client library: a foreign server's address space as an XML text,
// and the question whether to trust a server certificate that is not trusted yet.
//
// A browse runs in the clients' helper while it runs, otherwise in a helper of its own that lives
// for the one call. It blocks its caller; the callbacks are called on the caller's thread.
#include <cstdint>
#include <string>

#include "opcua/UaClient.h"

namespace orvik {

// Identifier types as the browse XML and node ids carry them.
enum : std::uint32_t { UaIdNumeric = 0, UaIdString = 3, UaIdGuid = 4, UaIdByteString = 5 };

struct TUaString {
    std::uint32_t Length = 0;
    std::uint8_t* Data = nullptr;  // heap bytes, freed by ClearUaNodeID
};

// A node of a foreign server. Numeric for identifier type 0, String (UTF-8) otherwise.
struct TUaNodeId {
    std::uint16_t NamespaceIndex = 0;
    std::uint32_t IdentifierType = UaIdNumeric;
    std::uint32_t Numeric = 0;
    TUaString String;
};

void InitUaNodeID(TUaNodeId& id);
// Frees the identifier bytes of string and byte-string ids, then zero-fills.
void ClearUaNodeID(TUaNodeId& id);
TUaNodeId MakeNumericNodeId(std::uint16_t ns, std::uint32_t number);
// A heap copy of the text's bytes; the caller clears it.
TUaNodeId MakeStringNodeId(std::uint16_t ns, const std::string& text);

namespace UaBrowseTexts {
inline constexpr const char* HelperStartFailed = "OPC UA: не удалось запустить процесс обзора: %s";
}  // namespace UaBrowseTexts

// A message for the user (an error of the browse); what it returns is not used.
using TOnUaBrowseEvent = int (*)(const char16_t* message);
// Whether to trust the server certificate described (subject, issuer, thumbprint). Yes moves it from
// "untrusted/certs" to "trusted/certs" of the OPC UA certificate folder; the call still fails.
using TOnUaUntrustedCertificate = bool (*)(const char16_t* description);

// The process-wide callbacks, for browses that bring none of their own.
void SetOnBrowseEvent(TOnUaBrowseEvent callback);
void SetOnUntrustedCertificateEvent(TOnUaUntrustedCertificate callback);

// The callbacks of one browse with the caller's context, used instead of the process-wide ones, so
// browses that run at once never call each other's. A missing message callback sends the message
// to the application log; a missing certificate callback answers No.
struct TUaBrowseCallbacks {
    void* Context = nullptr;
    int (*OnBrowse)(void* context, const char16_t* message) = nullptr;
    bool (*OnUntrusted)(void* context, const char16_t* description) = nullptr;
};

// Browses the server of the client record below node (null: the children of the Objects folder),
// one level or the whole tree, into xml (UTF-8):
//   <root><group name index idtype ident>...</group><value name index idtype ident browse desc
//   accesslevel type/></root>
// A whole tree holds nested groups without the empty ones, each node once, at most 32 levels deep.
// "type" is the built-in type id less one (LocalizedText 20). False when the browse failed or was
// cancelled; a server certificate that is not trusted fails it after the question. callbacks:
// this browse's own, or null for the process-wide ones.
bool BrowseOPCUAClient(const TUaClientParams* params, const TUaNodeId* node, std::uint32_t handle,
                       std::uint32_t oneLevel, std::string* xml,
                       const TUaBrowseCallbacks* callbacks = nullptr);
// Makes the browse of that handle return false at once; any thread.
void CancelBrowseOPCUAClient(std::uint32_t handle);
// Browse requests sent to a helper since the process started (tests count calls with it).
std::uint32_t GetBrowseRequestCount();

}  // namespace orvik
