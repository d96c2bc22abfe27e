#pragma once
// The log socket server: publishes every log record live on "orvikpipe", keeps the last records of
// every source and replays them, after the version and the sources document, to each client.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PipeProtocol.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// Captions of the groups and sources in the sources document.
namespace PipeSourcesTexts {
inline constexpr const char* OPCUA = "OPC UA";
inline constexpr const char* LibraryEvents = "События библиотеки";
inline constexpr const char* ClientPart = "Клиентская часть";
inline constexpr const char* ServerPart = "Серверная часть";
inline constexpr const char* Clients = "Клиенты";
inline constexpr const char* Server = "Сервер";
inline constexpr const char* Application = "Приложение";
inline constexpr const char* Channels = "Каналы связи";
inline constexpr const char* MQTT = "MQTT";
inline constexpr const char* OPCDA = "OPC DA";
}  // namespace PipeSourcesTexts

// What the sources document lists beyond the application, taken from the loaded configuration.
struct TPipeSourcesInfo {
    std::vector<std::string> Channels;  // in channel-list order
    std::vector<std::string> MQTTBrokers;
    std::vector<std::string> OPCDAServers;  // remote connections of type 0
    std::vector<std::string> OPCUAServers;  // remote connections of type 1
};
// Gives the names while a configuration is loaded, nothing otherwise. Set by the configuration's
// owner; called on the main thread and on the configuration loader's thread.
using TPipeSourcesProvider = std::function<std::optional<TPipeSourcesInfo>()>;

// Bounds of the log socket's clients (TPipeServer::SetClientLimits: bytes waiting per client,
// clients at once; 0 lifts one), pushed in by whoever loads the application settings. A log
// server takes them when it is made.
void SetLogsPipeLimits(std::size_t maxPendingBytes, std::size_t maxClients);

class TLogsPipeServer;

class TLogsPipeConsumer : public TPipeLogsConsumer {
public:
    explicit TLogsPipeConsumer(TLogsPipeServer* server);
    void AddLog(const ILogRecordPtr& record) override;
};

class TLogsPipeServer final : public TPipeProtocolServer {
public:
    static constexpr std::size_t FDepth = 100;

    // Listens from here on. When the socket cannot be had (another live server holds it) the
    // server stays inactive and GetStartError() tells why; logging goes on without the socket.
    explicit TLogsPipeServer(IDispatcher* dispatcher = nullptr);
    ~TLogsPipeServer() override;

    const std::string& GetStartError() const { return FStartError; }
    // The consumer to add to the log hub; the same one every time.
    std::shared_ptr<TLogsPipeConsumer> GetLogsConsumer() const { return FConsumer; }
    void SetSourcesProvider(TPipeSourcesProvider provider);

    // Caches the record's message and writes it to every accepted client (any thread, hub lock held).
    void Send(const ILogRecord& record);
    bool SendCacheData(TPipeHandle pipe);
    bool SendSources(TPipeHandle pipe) override;
    // After a configuration load or change: the sources document and the cache to every client.
    void UpdateSources();

    std::unique_ptr<TXmlDocument> CreateSourcesDocument();
    TPipeBuffer PrepareSourcesMessage(const TXmlDocument& document);
    std::size_t GetCachedCount(const std::string& sourceName) const;

protected:
    void OnPipeConnect(TPipeHandle pipe) override;

private:
    void SavLogMessageInCache(const std::string& sourceName, TPipeBuffer message);
    void CreateOPCUANodes(TXmlNode sources, const TPipeSourcesInfo& info);
    void ClearLogsCache();

    std::string FStartError;
    std::shared_ptr<TLogsPipeConsumer> FConsumer;
    std::mutex FProviderLock;
    TPipeSourcesProvider FSourcesProvider;
    // Replays read it while logging threads write it: the cache has its own lock.
    mutable std::mutex FCacheLock;
    std::map<std::string, std::deque<TPipeBuffer>> FLogsCache;
};

// The program's log socket server, for the windows that change the configuration (nullptr: none).
TLogsPipeServer* LogsPipeServer();
void SetLogsPipeServer(TLogsPipeServer* server);

}  // namespace orvik
