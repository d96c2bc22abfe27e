#pragma once
// The log socket's client connection: a Unix-domain SOCK_SEQPACKET socket read on the main thread
// through a socket notifier, so every message and disconnect event runs there and no reader thread
// exists. Chunked messages are joined by foundation's reassembler.
#include <memory>
#include <string>

#include "diagnostics/PipeProtocolClient.h"
#include "platform/LocalSocket.h"

class QObject;
class QSocketNotifier;

namespace orvik::diagnostics {

class TPipeClient : public IPipeClient {
public:
    TPipeClient();
    TPipeClient(const TPipeClient&) = delete;
    TPipeClient& operator=(const TPipeClient&) = delete;
    // Disconnects without raising the disconnect event.
    ~TPipeClient() override;

    // The wait is moot on a local socket (a connect succeeds or is refused at once). A server name
    // other than this computer's cannot be reached: the connect fails.
    bool Connect(int waitMs, bool start) override;
    // Asked from inside one of its own events, the disconnect is posted and done after it.
    void Disconnect() override;
    bool GetConnected() const override { return FNotifier != nullptr; }
    void SetPipeName(const std::string& name) override;
    void SetServerName(const std::string& name);
    const std::string& GetPipeName() const { return FPipeName; }
    const std::string& GetServerName() const { return FServerName; }
    void SetOnPipeMessage(TOnMessage handler) override { FOnMessage = std::move(handler); }
    void SetOnPipeDisconnect(TOnDisconnect handler) override { FOnDisconnect = std::move(handler); }

private:
    void CheckNotConnected() const;
    void StartReading();
    void OnReadable();
    // Forgets the socket; raises the disconnect event when asked.
    void Close(bool raise);

    std::string FPipeName;
    std::string FServerName;
    platform::TLocalSocket FPipe;
    std::unique_ptr<QObject> FReceiver;  // target of posted disconnects
    QSocketNotifier* FNotifier = nullptr;
    TPipeReassembler FReassembler;
    TPipeStream FRcvStream;
    int FInHandler = 0;
    bool FDisconnecting = false;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    TOnMessage FOnMessage;
    TOnDisconnect FOnDisconnect;
};

}  // namespace orvik::diagnostics
