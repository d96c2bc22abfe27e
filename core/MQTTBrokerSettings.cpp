#include "core/MQTTBrokerSettings.h"

#include <algorithm>

#include <fmt/printf.h>

#include "foundation/CryptUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {

TMQTTBrokerLinkFactory& LinkFactory() {
    static TMQTTBrokerLinkFactory factory;
    return factory;
}

// A key that is absent or does not parse keeps what the broker held.
std::int64_t ReadNumber(const TXmlNode& node, const char* key, std::int64_t held) {
    return GetAttributeInt(node, key, held);
}
bool ReadFlag(const TXmlNode& node, const char* key, bool held) {
    return GetAttributeBool(node, key, held);
}
std::string ReadText(const TXmlNode& node, const char* key, const std::string& held) {
    return GetAttributeValue(node, key, held);
}

// One broker's failure is its own: the processing thread and the other brokers go on.
void ContainedRun(TMQTTBroker& broker, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf("%s - %s", broker.GetShortInfo(), e.what()));
    } catch (...) {
        SaveAppLog(fmt::sprintf("%s - %s", broker.GetShortInfo(), MQTTBrokerUnknownError));
    }
}

}  // namespace

void SetMQTTBrokerLinkFactory(TMQTTBrokerLinkFactory factory) {
    LinkFactory() = std::move(factory);
}
const TMQTTBrokerLinkFactory& GetMQTTBrokerLinkFactory() {
    return LinkFactory();
}

// ---- topics ----

TMQTTTopic* TMQTTTopicList::GetTopicIfNotExistsCreate(const std::string& name) {
    if (TMQTTTopic* topic = GetTopic(name)) return topic;
    auto topic = std::make_unique<TMQTTTopic>(name);
    FList.Add(name, topic.get());
    return topic.release();
}

std::vector<TMQTTTopic*> TMQTTTopicList::GetTopicsByQos(std::uint8_t qos) const {
    std::vector<TMQTTTopic*> result;
    for (std::size_t i = 0; i < FList.GetCount(); ++i)
        if (TMQTTTopic* topic = GetItem(i); topic->FQOS == qos) result.push_back(topic);
    return result;
}

// ---- broker ----

TMQTTBroker::TMQTTBroker() {
    MakeNewClientID();
}

TMQTTBroker::~TMQTTBroker() {
    // The link's client calls back into this broker: it goes first.
    FLink.reset();
}

std::unique_ptr<TUniqueObject> TMQTTBroker::CreateUnique() const {
    return std::make_unique<TMQTTBroker>();
}

void TMQTTBroker::Assign(const TUniqueObject& source) {
    const auto* s = dynamic_cast<const TMQTTBroker*>(&source);
    if (!s) throw Exception(MQTTBrokerAssignError);
    TUniqueObject::Assign(source);
    FHost = s->FHost;
    FPort = s->FPort;
    FUser = s->FUser;
    FPassword = s->FPassword;
    FName = s->FName;
    FID = s->FID;
    FDescription = s->FDescription;
    FProtocol = s->FProtocol;
    FReconnectPeriod = s->FReconnectPeriod;
    FWillName = s->FWillName;
    FWillQos = s->FWillQos;
    FWillRetain = s->FWillRetain;
    FWillValue = s->FWillValue;
    FPublishPeriod = s->FPublishPeriod;
    FSSLEnable = s->FSSLEnable;
    FSSLVerify = s->FSSLVerify;
    FSSLCACertPath = s->FSSLCACertPath;
    FSSLClientSertPath = s->FSSLClientSertPath;
    FSSLClientKeyPath = s->FSSLClientKeyPath;
    FTopicPrefix = s->FTopicPrefix;
    FPublishSuffix = s->FPublishSuffix;
    FSubscribeSuffix = s->FSubscribeSuffix;
}

std::unique_ptr<TMQTTBroker> TMQTTBroker::CloneBroker(bool newUniqueNumber) const {
    auto clone = std::make_unique<TMQTTBroker>();
    clone->Assign(*this);
    if (newUniqueNumber) clone->SetUniqueNumber(TGuid::Create());
    return clone;
}

void TMQTTBroker::LoadSettings(const TXmlNode& node) {
    FHost = ReadText(node, "host", FHost);
    FPort = static_cast<std::uint16_t>(std::clamp<std::int64_t>(ReadNumber(node, "port", FPort), 0, 65535));
    FUser = ReadText(node, "user", FUser);
    FPassword = DecryptPassword(GetAttributeValue(node, "password", ""));
    FName = ReadText(node, "name", FName);
    FID = ReadText(node, "id", FID);
    FDescription = ReadText(node, "desc", FDescription);
    FProtocol = static_cast<std::uint8_t>(ReadNumber(node, "protocol", FProtocol));
    FReconnectPeriod = std::max<std::int64_t>(0, ReadNumber(node, "reconect_period", FReconnectPeriod));
    FWillName = ReadText(node, "willname", FWillName);
    FWillQos =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(ReadNumber(node, "willqos", FWillQos), 0, 2));
    FWillRetain = ReadFlag(node, "willretain", FWillRetain);
    FWillValue = ReadText(node, "willvalue", FWillValue);
    FPublishPeriod = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ReadNumber(node, "publishperiod", 0), 0, UINT32_MAX));
    FSSLEnable = ReadFlag(node, "sslenable", false);
    // Absent means the broker's own default, which checks the certificate.
    FSSLVerify = ReadFlag(node, "sslverify", FSSLVerify);
    FSSLCACertPath = ReadText(node, "sslcacertpath", "");
    FSSLClientSertPath = ReadText(node, "sslclientcertpath", "");
    FSSLClientKeyPath = ReadText(node, "sslclientkeypath", "");
    FTopicPrefix = ReadText(node, "prefix", "");
    FPublishSuffix = ReadText(node, "pubsuff", "");
    FSubscribeSuffix = ReadText(node, "subsuff", "");
}

void TMQTTBroker::SaveSettings(INode& node) const {
    node.AppendString("host", FHost);
    node.AppendNumber("port", TVariant(static_cast<std::int64_t>(FPort)));
    node.AppendString("user", FUser);
    node.AppendString("password", EncryptPassword(FPassword));
    node.AppendString("name", FName);
    node.AppendString("id", FID);
    node.AppendString("desc", FDescription);
    node.AppendNumber("protocol", TVariant(static_cast<std::int64_t>(FProtocol)));
    node.AppendNumber("reconect_period", TVariant(FReconnectPeriod));
    node.AppendString("willname", FWillName);
    node.AppendNumber("willqos", TVariant(static_cast<std::int64_t>(FWillQos)));
    node.AppendBool("willretain", FWillRetain);
    node.AppendString("willvalue", FWillValue);
    node.AppendNumber("publishperiod", TVariant(static_cast<std::int64_t>(FPublishPeriod)));
    node.AppendBool("sslenable", FSSLEnable);
    node.AppendBool("sslverify", FSSLVerify);
    node.AppendString("sslcacertpath", FSSLCACertPath);
    node.AppendString("sslclientcertpath", FSSLClientSertPath);
    node.AppendString("sslclientkeypath", FSSLClientKeyPath);
    node.AppendString("prefix", FTopicPrefix);
    node.AppendString("pubsuff", FPublishSuffix);
    node.AppendString("subsuff", FSubscribeSuffix);
}

void TMQTTBroker::MakeNewClientID() {
    FID = TGuid::Create().ToString();
}

std::string TMQTTBroker::GetShortInfo() const {
    return fmt::sprintf("%s (%s)", FName, FHost);
}

TMQTTBrokerState TMQTTBroker::GetState() const {
    return FLink ? FLink->GetState() : TMQTTBrokerState::mqttNoneState;
}

void TMQTTBroker::Start() {
    if (!FInUse) return;
    if (!FLink) {
        const auto& factory = GetMQTTBrokerLinkFactory();
        if (!factory) return;
        FLink = factory(*this);
    }
    if (FLink) FLink->Start();
}

void TMQTTBroker::Stop() {
    if (FLink) FLink->Stop();
}

void TMQTTBroker::Loop() {
    if (FInUse && FLink) FLink->Loop();
}

void TMQTTBroker::Publish(TTag& tag) {
    if (FLink) FLink->Publish(tag);
}

// ---- list ----

long TMQTTBrokersList::AddBroker(TMQTTBroker* broker) {
    std::string name = broker->FName.empty() ? std::string(MQTTBrokerBaseName) : broker->FName;
    for (int n = 1; FindBrokerByName(name) >= 0; ++n) name = MQTTBrokerNumberedPrefix + std::to_string(n);
    broker->FName = name;
    const long index = static_cast<long>(FBrokers.Add(name, broker));
    FGuids.push_back(broker->GetUniqueNumber().ToString());
    return index;
}

void TMQTTBrokersList::DeleteBroker(long index) {
    if (index < 0 || static_cast<std::size_t>(index) >= FGuids.size()) return;
    FGuids.erase(FGuids.begin() + index);
    FBrokers.Delete(index);
}

void TMQTTBrokersList::RemoveBroker(TMQTTBroker* broker) {
    // Both lists lose the same position, so the GUID texts stay aligned with the brokers.
    DeleteBroker(FBrokers.IndexOf(broker));
}

void TMQTTBrokersList::Clear() {
    FGuids.clear();
    FBrokers.Clear();
}

void TMQTTBrokersList::ClearTopics() {
    for (std::size_t i = 0; i < GetCount(); ++i) {
        TMQTTBroker* broker = GetItem(static_cast<long>(i));
        broker->FTopics.Clear();
        broker->FInUse = false;
    }
}

long TMQTTBrokersList::FindBrokerByUID(const TGuid& guid) const {
    const auto it = std::find(FGuids.begin(), FGuids.end(), guid.ToString());
    return it == FGuids.end() ? -1 : static_cast<long>(it - FGuids.begin());
}

bool TMQTTBrokersList::GetGuidByName(const std::string& name, TGuid& guid) const {
    const TMQTTBroker* broker = GetItem(FindBrokerByName(name));
    if (!broker) return false;
    guid = broker->GetUniqueNumber();
    return true;
}

void TMQTTBrokersList::Start() {
    for (std::size_t i = 0; i < GetCount(); ++i) {
        TMQTTBroker* broker = GetItem(static_cast<long>(i));
        ContainedRun(*broker, [broker] { broker->Start(); });
    }
}

void TMQTTBrokersList::Stop() {
    for (std::size_t i = 0; i < GetCount(); ++i) {
        TMQTTBroker* broker = GetItem(static_cast<long>(i));
        ContainedRun(*broker, [broker] { broker->Stop(); });
    }
}

void TMQTTBrokersList::Loop() {
    for (std::size_t i = 0; i < GetCount(); ++i) {
        TMQTTBroker* broker = GetItem(static_cast<long>(i));
        ContainedRun(*broker, [broker] { broker->Loop(); });
    }
}

}  // namespace orvik
