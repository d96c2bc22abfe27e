/*
 * Builds the three kinds of log socket message and runs the handshake that turns a connected pipe
 * into an accepted client. A new pipe is sent the version and then the sources, and joins the
 * client list only if both writes succeed; a disconnect takes it out again. The consumer encodes
 * each hub record once and sends the same bytes to the listed clients. It takes its own lock first
 * and the client list's lock second.
 */
#include "foundation/PipeProtocol.h"

#include <cerrno>
#include <cstring>

#include "foundation/AuxilFunctions.h"

namespace orvik {

namespace {

void PutU16(TPipeBuffer& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutU32(TPipeBuffer& b, std::size_t at, std::uint32_t v) {
    // Written byte by byte, lowest first, so the layout does not depend on the host's byte order.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutHeader(TPipeBuffer& b, std::uint32_t kind) {
    // The length is taken from the buffer, so the buffer must already have its final size.
    PutU32(b, 0, static_cast<std::uint32_t>(b.size()));
    PutU32(b, 4, kind & 0x00FFFFFF);
}

// Writes one string record at `at`; returns the offset after it. The buffer is zero-filled, so
// the terminator is already there.
std::size_t PutString(TPipeBuffer& b, std::size_t at, const std::string& utf16) {
    // The 6 extra bytes are the length field itself (4) and the terminator (2): "xyz" is 6 bytes
    // of UTF-16 and gives 12.
    PutU32(b, at, static_cast<std::uint32_t>(utf16.size() + 6));
    std::memcpy(b.data() + at + 4, utf16.data(), utf16.size());
    return at + utf16.size() + 6;
}

}  // namespace

TPipeBuffer PrepareVersionMessage() {
    TPipeBuffer b(kPipeVersionSize, 0);
    PutHeader(b, pmVersion);
    PutU16(b, 8, kPipeProtocolVersion);
    return b;
}

TPipeBuffer PrepareSourcesMessage(std::string_view xmlText) {
    try {
        const std::string text = Utf8ToUtf16LE(xmlText);
        TPipeBuffer b(kPipeHeaderSize + text.size() + 6, 0);
        PutHeader(b, pmSources);
        PutString(b, kPipeHeaderSize, text);
        return b;
    } catch (const std::exception&) {
        // An empty buffer means failure; a real message has at least its header, so callers can
        // test empty().
        return {};
    }
}

TPipeBuffer PrepareLogMessage(const ILogRecord& record) {
    try {
        const std::string name = Utf8ToUtf16LE(record.GetSourceName());
        const std::string text = Utf8ToUtf16LE(record.GetLogString());
        TPipeBuffer b(kPipeInfoSize + name.size() + 6 + text.size() + 6, 0);
        PutHeader(b, pmLogMessage);
        const double stamp = record.GetLogTime().Value();
        std::uint64_t bits;
        static_assert(sizeof(bits) == sizeof(stamp));
        // Copies the bit pattern of the double, so the loop below can write it low byte first like
        // the integers.
        std::memcpy(&bits, &stamp, sizeof(bits));
        for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        PutU32(b, 16, record.GetSourceCode());
        // The inner call writes the name and returns the offset where the text begins.
        PutString(b, PutString(b, kPipeInfoSize, name), text);
        return b;
    } catch (const std::exception&) {
        return {};
    }
}

// ---- Protocol server --------------------------------------------------------------------------

TPipeProtocolServer::TPipeProtocolServer(IDispatcher* dispatcher)
    : FPipeServer(std::make_unique<TPipeServer>(dispatcher)) {
    FPipeServer->SetPipeName(kLogsPipeName);
    FPipeServer->OnPipeConnect = [this](TPipeServer*, TPipeHandle pipe) { OnPipeConnect(pipe); };
    FPipeServer->OnPipeDisconnect = [this](TPipeServer*, TPipeHandle pipe) { OnPipeDisconnect(pipe); };
}

TPipeProtocolServer::~TPipeProtocolServer() {
    // Stops the pipe server while the client list and its lock still exist. Both are destroyed
    // before FPipeServer, and its handlers use them.
    FPipeServer->SetActive(false);
}

void TPipeProtocolServer::Start() {
    FPipeServer->SetActive(true);
}

bool TPipeProtocolServer::SendVersion(TPipeHandle pipe) {
    return SendData(pipe, PrepareVersionMessage());
}

bool TPipeProtocolServer::SendSources(TPipeHandle) {
    // Refuses the handshake, so with this version no client is accepted; a derived class must
    // override it.
    return false;
}

bool TPipeProtocolServer::SendData(TPipeHandle pipe, const void* buffer, std::size_t count) {
    return FPipeServer->Write(pipe, buffer, count);
}

void TPipeProtocolServer::OnPipeConnect(TPipeHandle pipe) {
    if (!SendVersion(pipe) || !SendSources(pipe)) return;
    auto guard = Lock();
    // Added last, so no live record can overtake the handshake.
    FPipesClients.push_back(pipe);
}

void TPipeProtocolServer::OnPipeDisconnect(TPipeHandle pipe) {
    auto guard = Lock();
    std::erase(FPipesClients, pipe);
}

// ---- Consumer ---------------------------------------------------------------------------------

void TPipeLogsConsumer::AddLog(const ILogRecordPtr& record) {
    if (!record) return;
    std::lock_guard g(FLock);
    if (!FPipeServer) return;
    auto guard = FPipeServer->Lock();
    const auto& clients = FPipeServer->GetClients();
    // Skips the encoding when nobody listens.
    if (clients.empty()) return;
    const TPipeBuffer message = PrepareLogMessage(*record);
    if (message.empty()) return;
    for (TPipeHandle pipe : clients) FPipeServer->SendData(pipe, message);
}

void TPipeLogsConsumer::Detach() {
    // Waits for a running AddLog, so after Detach returns the server is no longer used.
    std::lock_guard g(FLock);
    FPipeServer = nullptr;
}

}  // namespace orvik
