#pragma once
// User-visible texts of the COM layer: the system messages FormatMessage knows and the log lines.
namespace orvik {

inline constexpr const char* SComMsgSuccess = "The operation completed successfully.";
inline constexpr const char* SComMsgAccessDenied = "Access is denied.";
inline constexpr const char* SComMsgGenFailure = "A device attached to the system is not functioning.";
inline constexpr const char* SComMsgDeviceNotConnected = "The device is not connected.";
inline constexpr const char* SComMsgTimeout = "This operation returned because the timeout period expired.";
inline constexpr const char* SComMsgNotEnoughStorage =
    "Not enough storage is available to complete this operation.";
inline constexpr const char* SComMsgParameterIncorrect = "The parameter is incorrect.";
inline constexpr const char* SComMsgServerUnavailable = "The RPC server is unavailable.";
inline constexpr const char* SComMsgUnspecified = "Unspecified error";
inline constexpr const char* SComMsgNoInterface = "No such interface supported";
inline constexpr const char* SComMsgOutOfRange = "Out of present range.";
inline constexpr const char* SComMsgTypeMismatch = "Type mismatch.";
inline constexpr const char* SComMsgTooLate =
    "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be "
    "changed once initialized.";
inline constexpr const char* SComMsgDisconnected = "The object invoked has disconnected from its clients.";
inline constexpr const char* SComMsgClassString = "Invalid class string";
inline constexpr const char* SComMsgClassNotRegistered = "Class not registered";
inline constexpr const char* SComMsgObjectRegistered = "Object is already registered";
inline constexpr const char* SComMsgObjectNotRegistered = "Object is not registered";

// The class keys: under "Software\Classes" of the machine's and the user's key stores.
inline constexpr const char* SClassesRootKey = "Software\\Classes";
inline constexpr const char* SClsidKey = "CLSID";
inline constexpr const char* SProgIDKey = "ProgID";
inline constexpr const char* SVersionIndependentProgIDKey = "VersionIndependentProgID";
inline constexpr const char* SLocalServer32Key = "LocalServer32";
inline constexpr const char* SImplementedCategoriesKey = "Implemented Categories";
inline constexpr const char* SRequiredCategoriesKey = "Required Categories";
inline constexpr const char* SComponentCategoriesKey = "Component Categories";
// A key's default value has the empty name.
inline constexpr const char* SDefaultValueName = "";

// Logged when an interface method ends in an exception that carries no HRESULT.
inline constexpr const char* SComUnexpectedException = "COM method failed: %s";

}  // namespace orvik
