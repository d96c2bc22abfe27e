#pragma once
// The log viewer's side of the log socket: the connection it reads from (an interface, so the
// decoding is tested without a socket) and the protocol client that checks each received message
// and hands the version, the sources document and the log records on. Runs on the main thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/Pipes.h"

namespace orvik::diagnostics {

inline constexpr const char* kPipeClientConnected = "Cannot change property when client is connected!";
// The version before a valid version message has come.
inline constexpr std::uint16_t kNoPipeVersion = 65535;
inline constexpr std::size_t kInitialBuffSize = 1024;

// A client connection of the log socket; its events run on the thread that made it.
class IPipeClient {
public:
    using TOnMessage = std::function<void(TPipeStream& message)>;
    using TOnDisconnect = std::function<void()>;
    virtual ~IPipeClient() = default;
    // Opens the connection; with start, reading begins too. Result: connected.
    virtual bool Connect(int waitMs, bool start) = 0;
    virtual void Disconnect() = 0;
    virtual bool GetConnected() const = 0;
    // Raises EPipeException while connected.
    virtual void SetPipeName(const std::string& name) = 0;
    virtual void SetOnPipeMessage(TOnMessage handler) = 0;
    virtual void SetOnPipeDisconnect(TOnDisconnect handler) = 0;
};

// A string element of a message at offset: its size field (whole element, at least 6), its UTF-16
// units and a 16-bit zero, all inside the message. False when it is none of that; text then empty.
bool ReadPipeString(std::span<const std::uint8_t> message, std::size_t offset, std::string& text,
                    std::size_t& elementSize);
// Whether a message can be read as what its header says: Length equal to the received size, and
// the fields of a known kind inside it.
bool IsValidPipeMessage(std::span<const std::uint8_t> message);

using TPipeMessageEvent = std::function<void(std::span<const std::uint8_t> message)>;
using TPipeDisconnectEvent = std::function<void()>;

class TPipeProtocolClient {
public:
    // Owns the pipe client. A message above maxMessageSize is dropped unread.
    explicit TPipeProtocolClient(std::unique_ptr<IPipeClient> pipeClient,
                                 std::size_t maxMessageSize = kPipeMaxMessageSize);
    TPipeProtocolClient(const TPipeProtocolClient&) = delete;
    TPipeProtocolClient& operator=(const TPipeProtocolClient&) = delete;
    ~TPipeProtocolClient();

    // Connects when the connection is down (the owner calls it on every tick: the reconnect).
    bool Start();
    void Stop();
    bool GetConnected() const;
    void SetOnPipeLogMessage(TPipeMessageEvent handler);
    void SetOnPipeServerDisconnect(TPipeDisconnectEvent handler);
    // Gets the sources messages; set directly.
    TPipeMessageEvent OnSourcesMessage;

    // One complete received message.
    void OnPipeMessage(TPipeStream& message);
    std::uint16_t GetVersion() const { return FVersion; }
    std::size_t GetBuffSize() const { return FBuff.size(); }
    IPipeClient& GetPipeClient() { return *FPipeClient; }

private:
    void Dispatch(std::span<const std::uint8_t> message);
    void OnPipeServerDisconnect();

    std::uint16_t FVersion = kNoPipeVersion;
    std::vector<std::uint8_t> FBuff;
    std::size_t FMaxMessageSize;
    std::unique_ptr<IPipeClient> FPipeClient;
    std::recursive_mutex FLogMsgCritSection;
    TPipeMessageEvent FOnPipeLogMessage;
    std::recursive_mutex FPipeDiscCritSection;
    TPipeDisconnectEvent FOnPipeServerDisconnect;
};

}  // namespace orvik::diagnostics
