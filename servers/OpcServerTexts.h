#pragma once
// Texts of the OPC DA/HDA server engine: its errors and its log lines.
namespace orvik {

inline constexpr const char* SOpcNoItemServer = "OPCSERV: No item server";
inline constexpr const char* SOpcOneInstanceOnly = "OPCSERV: Only one instance of namespace allowed";
inline constexpr const char* SOpcNoWindow = "OPCSERV: Could not allocate Opc Window";
inline constexpr const char* SOpcFlatNewBranch = "Cannot call NewBranch in flat address space";
inline constexpr const char* SOpcInvalidBranchName = "%s is an invalid branch name";
inline constexpr const char* SOpcDuplicateItemId = "Duplicate Item Id %s";
inline constexpr const char* SOpcAbstractGetItemValue = "Called abstract method TOpcItemServer.GetItemValue";
// An error that is not a C++ exception reached the server window.
inline constexpr const char* SOpcUnknownException = "Unknown exception";
// A connection point's container refused a sink: the system's text for the error's code.
inline constexpr const char* SOpcAdviseError = "Error in Advise: %s";
// An error outside a callback ended a client's callback thread; the message follows.
inline constexpr const char* SOpcCallbackThreadError = "Ошибка в потоке асинхронных задач: ";

}  // namespace orvik
