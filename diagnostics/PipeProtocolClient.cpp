/*
 * Checks the bytes that come from the log socket and passes them to the viewer's handlers. The
 * pipe client calls OnPipeMessage, which copies the message into one reused buffer, and Dispatch
 * validates it and picks a handler by kind. FVersion is the gate between them: sources and log
 * records are dropped until a version message with the supported number has come. Handlers get a
 * span into the shared buffer, so they must copy what they want to keep.
 */
#include "diagnostics/PipeProtocolClient.h"

#include <cstring>

#include "foundation/AuxilFunctions.h"
#include "foundation/PipeProtocol.h"

namespace orvik::diagnostics {

namespace {
// Reads the lowest byte first, so 40 00 00 00 gives 64. The caller must know that four bytes are
// there.
std::uint32_t U32At(std::span<const std::uint8_t> m, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m[at + i]) << (8 * i);
    return v;
}
}  // namespace

// For "A" the element is 8 bytes: four of size, two of text and two of zero. The caller adds
// elementSize to the offset to find the next element.
bool ReadPipeString(std::span<const std::uint8_t> message, std::size_t offset, std::string& text,
                    std::size_t& elementSize) {
    text.clear();
    elementSize = 0;
    // The offset is compared first, so the unsigned subtraction cannot wrap.
    if (offset > message.size() || message.size() - offset < 6) return false;
    const std::size_t size = U32At(message, offset);
    // An even size keeps the two-byte steps below in line with the closing zero, which ends the
    // search.
    if (size < 6 || size % 2 != 0 || size > message.size() - offset) return false;
    const std::size_t end = offset + size;
    if (message[end - 2] != 0 || message[end - 1] != 0) return false;
    // The text ends at its first zero unit, which the element is known to hold.
    std::size_t stop = offset + 4;
    while (message[stop] != 0 || message[stop + 1] != 0) stop += 2;
    try {
        text = Utf16LEToUtf8(message.subspan(offset + 4, stop - offset - 4));
    } catch (const std::exception&) {
        return false;
    }
    elementSize = size;
    return true;
}

bool IsValidPipeMessage(std::span<const std::uint8_t> message) {
    if (message.size() < kPipeHeaderSize || U32At(message, 0) != message.size()) return false;
    std::string text;
    std::size_t size = 0;
    // The kind is the low 24 bits: 0x01000003 is read as 3.
    switch (U32At(message, 4) & 0x00FFFFFF) {
        case pmVersion:
            return message.size() >= kPipeVersionSize;
        case pmSources:
            return ReadPipeString(message, kPipeHeaderSize, text, size);
        case pmLogMessage:
            // The second string starts where the first one ends, so it can be looked for only
            // after the first was accepted.
            return ReadPipeString(message, kPipeInfoSize, text, size) &&
                   ReadPipeString(message, kPipeInfoSize + size, text, size);
        default:
            return true;  // ignored whatever it holds
    }
}

TPipeProtocolClient::TPipeProtocolClient(std::unique_ptr<IPipeClient> pipeClient, std::size_t maxMessageSize)
    : FBuff(kInitialBuffSize), FMaxMessageSize(maxMessageSize), FPipeClient(std::move(pipeClient)) {}

TPipeProtocolClient::~TPipeProtocolClient() {
    // The pipe client goes first: no event of it may reach a half-destroyed owner.
    FPipeClient.reset();
}

bool TPipeProtocolClient::Start() {
    // The name can be set only while disconnected, so a live connection returns before the
    // setters.
    if (FPipeClient->GetConnected()) return true;
    FPipeClient->SetPipeName(kLogsPipeName);
    FPipeClient->SetOnPipeMessage([this](TPipeStream& message) { OnPipeMessage(message); });
    FPipeClient->SetOnPipeDisconnect([this] { OnPipeServerDisconnect(); });
    return FPipeClient->Connect(0, true);
}

void TPipeProtocolClient::Stop() {
    FPipeClient->Disconnect();
}

bool TPipeProtocolClient::GetConnected() const {
    return FPipeClient->GetConnected();
}

void TPipeProtocolClient::SetOnPipeLogMessage(TPipeMessageEvent handler) {
    std::lock_guard g(FLogMsgCritSection);
    FOnPipeLogMessage = std::move(handler);
}

void TPipeProtocolClient::SetOnPipeServerDisconnect(TPipeDisconnectEvent handler) {
    std::lock_guard g(FPipeDiscCritSection);
    FOnPipeServerDisconnect = std::move(handler);
}

void TPipeProtocolClient::OnPipeMessage(TPipeStream& message) {
    const std::size_t size = message.GetSize();
    // Checked before anything is grown or read: the peer is outside input.
    if (size < kPipeHeaderSize || size > FMaxMessageSize) return;
    // Growth leaves room for half as much again: 5000 bytes make a buffer of 7500. Clearing first
    // spares copying the old bytes.
    if (size > FBuff.size()) {
        FBuff.clear();
        FBuff.resize(size * 3 / 2);
    }
    message.SetPosition(0);
    if (message.Read(FBuff.data(), size) != size) return;
    Dispatch(std::span<const std::uint8_t>(FBuff.data(), size));
}

void TPipeProtocolClient::Dispatch(std::span<const std::uint8_t> message) {
    if (!IsValidPipeMessage(message)) return;
    switch (U32At(message, 4) & 0x00FFFFFF) {
        case pmVersion:
            // Bytes 00 01 give 256. Any other number sets kNoPipeVersion, which closes the gate
            // again even after a good version.
            FVersion = (message[8] | (message[9] << 8)) == kPipeProtocolVersion ? kPipeProtocolVersion
                                                                                : kNoPipeVersion;
            break;
        case pmSources:
            if (FVersion == kPipeProtocolVersion && OnSourcesMessage) OnSourcesMessage(message);
            break;
        case pmLogMessage:
            if (FVersion == kPipeProtocolVersion) {
                // Held through the call, so another thread that replaces the handler waits until
                // it has returned.
                std::lock_guard g(FLogMsgCritSection);
                if (FOnPipeLogMessage) FOnPipeLogMessage(message);
            }
            break;
        default:
            break;
    }
}

void TPipeProtocolClient::OnPipeServerDisconnect() {
    std::lock_guard g(FPipeDiscCritSection);
    if (FOnPipeServerDisconnect) FOnPipeServerDisconnect();
}

}  // namespace orvik::diagnostics
