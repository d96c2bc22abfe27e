#pragma once
// The messages of the log socket and the protocol server that hands them to accepted clients.
// Messages are little-endian: a header (whole length, kind), then the kind's fields; texts travel as
// UTF-16LE strings with their own length and a terminator.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AuxilFunctions.h"
#include "foundation/LogsClasses.h"
#include "foundation/Pipes.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

inline constexpr const char* kLogsPipeName = "orvikpipe";

enum : std::uint32_t {
    pmVersion = 1,
    pmSources = 2,
    pmLogMessage = 3,
};
inline constexpr std::uint16_t kPipeProtocolVersion = 0x0100;  // 1.0
inline constexpr std::size_t kPipeHeaderSize = 8;
inline constexpr std::size_t kPipeVersionSize = 10;
inline constexpr std::size_t kPipeInfoSize = 20;  // log message before its strings

using TPipeBuffer = std::vector<std::uint8_t>;

// Size of one string record for a text of that many UTF-16 code units: 2 * units + 6.
inline std::size_t PipeStringBuffSize(std::size_t units) {
    return 2 * units + 6;
}

TPipeBuffer PrepareVersionMessage();
// Kind 2 holding the XML text.
TPipeBuffer PrepareSourcesMessage(std::string_view xmlText);
// Kind 3: time stamp, source code, source name, text.
TPipeBuffer PrepareLogMessage(const ILogRecord& record);

// Accepted clients (those that passed the handshake) of the pipe server, and sending to them.
class TPipeProtocolServer {
public:
    // Does not listen yet: Start() does, once the whole object (and its overrides) exists.
    explicit TPipeProtocolServer(IDispatcher* dispatcher = nullptr);
    TPipeProtocolServer(const TPipeProtocolServer&) = delete;
    TPipeProtocolServer& operator=(const TPipeProtocolServer&) = delete;
    virtual ~TPipeProtocolServer();

    // Listens on "orvikpipe". Raises EPipeException when it cannot (another live server has it).
    void Start();
    TPipeServer& GetPipeServer() { return *FPipeServer; }

    bool SendVersion(TPipeHandle pipe);
    virtual bool SendSources(TPipeHandle pipe);
    bool SendData(TPipeHandle pipe, const void* buffer, std::size_t count);
    bool SendData(TPipeHandle pipe, const TPipeBuffer& message) {
        return SendData(pipe, message.data(), message.size());
    }

    // The accepted clients; hold the guard while walking them.
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FClientsLock); }
    const std::vector<TPipeHandle>& GetClients() const { return FPipesClients; }

protected:
    virtual void OnPipeConnect(TPipeHandle pipe);
    // No message handler: what a client writes is read and dropped by the pipe server.
    void OnPipeDisconnect(TPipeHandle pipe);

private:
    std::unique_ptr<TPipeServer> FPipeServer;
    TCriticalSection FClientsLock;
    std::vector<TPipeHandle> FPipesClients;
};

// Feeds every record of the hub to the accepted clients.
class TPipeLogsConsumer : public ILogsConsumer {
public:
    explicit TPipeLogsConsumer(TPipeProtocolServer* pipeServer) : FPipeServer(pipeServer) {}
    std::vector<std::string> GetSources() const override { return {"*"}; }
    void AddLog(const ILogRecordPtr& record) override;
    void Clear() override {}
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    // The server is going: records are dropped from now on.
    void Detach();

protected:
    std::mutex FLock;                  // guards FPipeServer against Detach
    TPipeProtocolServer* FPipeServer;  // not owned
};

}  // namespace orvik
