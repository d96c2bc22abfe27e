/*
 * Sends log records to clients of a named pipe and keeps the latest ones per source for clients
 * that connect later. A record comes in through TLogsPipeConsumer, is turned into a message by
 * Send, cached and then written to each connected client. Clients also get an XML tree of log
 * sources, built from fixed names and from what the sources provider reports. The consumer,
 * provider and cache each have their own lock, and the client list is guarded by Lock().
 */
#include "foundation/PipeLogs.h"

#include <atomic>

namespace orvik {

namespace {

// Read once in the server's constructor, so a change reaches servers made later, not one that is
// running.
std::atomic<std::size_t> gMaxPending{kPipeDefaultMaxPending};
std::atomic<std::size_t> gMaxClients{kPipeDefaultMaxClients};

void AddSource(TXmlNode parent, const std::string& caption, const std::string& name) {
    TXmlNode source = parent.append_child("source");
    SetAttributeValue(source, "caption", caption);
    SetAttributeValue(source, "name", name);
}

// With no names the group starts empty, and the returned node lets the caller nest further groups
// in it.
TXmlNode AddGroup(TXmlNode parent, const std::string& caption, const std::vector<std::string>& names = {}) {
    TXmlNode group = parent.append_child("group");
    SetAttributeValue(group, "caption", caption);
    for (const auto& name : names) AddSource(group, name, name);
    return group;
}

}  // namespace

void SetLogsPipeLimits(std::size_t maxPendingBytes, std::size_t maxClients) {
    gMaxPending = maxPendingBytes;
    gMaxClients = maxClients;
}

TLogsPipeConsumer::TLogsPipeConsumer(TLogsPipeServer* server) : TPipeLogsConsumer(server) {}

void TLogsPipeConsumer::AddLog(const ILogRecordPtr& record) {
    if (!record) return;
    // Held across both the check and the Send, so the server pointer cannot change between them
    // under code that takes the same lock.
    std::lock_guard g(FLock);
    if (FPipeServer) static_cast<TLogsPipeServer*>(FPipeServer)->Send(*record);
}

TLogsPipeServer::TLogsPipeServer(IDispatcher* dispatcher)
    : TPipeProtocolServer(dispatcher), FConsumer(std::make_shared<TLogsPipeConsumer>(this)) {
    // Set before Start, so the limits already hold for the first client.
    GetPipeServer().SetClientLimits(gMaxPending.load(), gMaxClients.load());
    try {
        Start();
    } catch (const std::exception& e) {
        // A failed start does not throw: the object stays usable and keeps the reason as text.
        FStartError = e.what();
    }
}

// The order matters: the consumer lets go first so no new record comes in, then the pipe stops so
// no client callback runs, and only then is the cache cleared.
TLogsPipeServer::~TLogsPipeServer() {
    // Stopped here, while the overrides and the cache still exist.
    FConsumer->Detach();
    GetPipeServer().SetActive(false);
    ClearLogsCache();
}

void TLogsPipeServer::SetSourcesProvider(TPipeSourcesProvider provider) {
    std::lock_guard g(FProviderLock);
    FSourcesProvider = std::move(provider);
}

void TLogsPipeServer::SavLogMessageInCache(const std::string& sourceName, TPipeBuffer message) {
    std::lock_guard g(FCacheLock);
    // The first message of a source creates its list. The oldest messages then drop out until
    // FDepth remain; a depth of 0 keeps none.
    auto& list = FLogsCache[sourceName];
    list.push_back(std::move(message));
    while (list.size() > FDepth) list.pop_front();
}

void TLogsPipeServer::Send(const ILogRecord& record) {
    TPipeBuffer message = PrepareLogMessage(record);
    if (message.empty()) return;
    // The cache lock is released again before Lock() is taken. UpdateSources takes Lock() first
    // and the cache lock inside it, so holding the two the other way round here could deadlock.
    SavLogMessageInCache(record.GetSourceName(), message);
    auto guard = Lock();
    for (TPipeHandle pipe : GetClients()) SendData(pipe, message);
}

bool TLogsPipeServer::SendCacheData(TPipeHandle pipe) {
    // Held across the replay so no message is evicted while it is being copied out.
    std::lock_guard g(FCacheLock);
    // Goes source by source: messages keep their order within a source but are not merged by time
    // across sources. The first failed send ends the replay.
    for (const auto& [name, list] : FLogsCache)
        for (const auto& message : list)
            if (!SendData(pipe, message)) return false;
    return true;
}

std::size_t TLogsPipeServer::GetCachedCount(const std::string& sourceName) const {
    std::lock_guard g(FCacheLock);
    // find is used because operator[] would add an empty list for an unknown name.
    auto it = FLogsCache.find(sourceName);
    return it == FLogsCache.end() ? 0 : it->second.size();
}

void TLogsPipeServer::ClearLogsCache() {
    std::lock_guard g(FCacheLock);
    FLogsCache.clear();
}

void TLogsPipeServer::CreateOPCUANodes(TXmlNode sources, const TPipeSourcesInfo& info) {
    TXmlNode opcua = AddGroup(sources, PipeSourcesTexts::OPCUA);
    TXmlNode library = AddGroup(opcua, PipeSourcesTexts::LibraryEvents);
    AddSource(library, PipeSourcesTexts::ClientPart, "CLEVENTS");
    AddSource(library, PipeSourcesTexts::ServerPart, "SRVEVENTS");
    AddGroup(opcua, PipeSourcesTexts::Clients, info.OPCUAServers);
    AddSource(opcua, PipeSourcesTexts::Server, "Server");
}

std::unique_ptr<TXmlDocument> TLogsPipeServer::CreateSourcesDocument() {
    auto document = CreateXmlDomDocument();
    TXmlNode sources = document->append_child("root").append_child("sources");
    AddSource(sources, PipeSourcesTexts::Application, "APPLICATION");
    // Stays empty without a provider, and the tree then holds just the application's own source.
    std::optional<TPipeSourcesInfo> info;
    {
        // The provider runs under this lock, so SetSourcesProvider returns only when no call to
        // the old one is in progress. A provider must not call SetSourcesProvider itself, or it
        // would deadlock.
        std::lock_guard g(FProviderLock);
        if (FSourcesProvider) info = FSourcesProvider();
    }
    if (info) {
        AddGroup(sources, PipeSourcesTexts::Channels, info->Channels);
        AddGroup(sources, PipeSourcesTexts::MQTT, info->MQTTBrokers);
        AddGroup(sources, PipeSourcesTexts::OPCDA, info->OPCDAServers);
        CreateOPCUANodes(sources, *info);
    }
    return document;
}

TPipeBuffer TLogsPipeServer::PrepareSourcesMessage(const TXmlDocument& document) {
    // The namespace is needed: the plain name would find this member instead of the free function
    // that takes text.
    return orvik::PrepareSourcesMessage(XmlDocumentText(document));
}

bool TLogsPipeServer::SendSources(TPipeHandle pipe) {
    const TPipeBuffer message = PrepareSourcesMessage(*CreateSourcesDocument());
    return !message.empty() && SendData(pipe, message);
}

void TLogsPipeServer::OnPipeConnect(TPipeHandle pipe) {
    // The base class handles the connection first; the cached messages go out after that.
    TPipeProtocolServer::OnPipeConnect(pipe);
    SendCacheData(pipe);
}

void TLogsPipeServer::UpdateSources() {
    // Built once and before Lock() is taken, so the provider never runs while the client list is
    // held. Each client then gets the tree first and the cached messages after it.
    const TPipeBuffer message = PrepareSourcesMessage(*CreateSourcesDocument());
    if (message.empty()) return;
    auto guard = Lock();
    // A replay: a client that reads is never dropped for the size of the cache.
    for (TPipeHandle pipe : GetClients())
        GetPipeServer().Replay(pipe, [&] { return SendData(pipe, message) && SendCacheData(pipe); });
}

namespace {
// Holds a plain pointer without owning it, so it must be cleared or replaced before the server it
// names is destroyed.
std::atomic<TLogsPipeServer*> gLogsPipeServer{nullptr};
}  // namespace

TLogsPipeServer* LogsPipeServer() {
    return gLogsPipeServer.load();
}
void SetLogsPipeServer(TLogsPipeServer* server) {
    gLogsPipeServer.store(server);
}

}  // namespace orvik
