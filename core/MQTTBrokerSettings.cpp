/*
 * Turns broker settings into stored attributes and back, and drives each broker's run-time link.
 * One settings table maps attributes to fields, and loading, saving and copying all go through it.
 * A broker in use gets its link from the registered factory on its first start, so the factory
 * must be set before that. The owning pointer serves the thread that starts and steps the broker,
 * the atomic one serves publishers. The broker list keeps GUID texts in a vector parallel to the
 * brokers, so additions and removals must change both.
 */
#include "core/MQTTBrokerSettings.h"

#include <algorithm>

#include <fmt/printf.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {

// Built on the first call, so registration works whatever the initialization order of other static
// objects. Later assignments take no lock and have to be finished before other threads read the
// factory.
TMQTTBrokerLinkFactory& LinkFactory() {
    static TMQTTBrokerLinkFactory factory;
    return factory;
}

// One broker's failure is its own: the processing thread and the other brokers go on.
void ContainedRun(TMQTTBroker& broker, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf("%s - %s", broker.GetShortInfo(), e.what()));
    } catch (...) {
        // A thrown object outside std::exception carries no readable text, so a fixed one is
        // logged.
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
    // A topic found here comes back with the tags and QoS it already has.
    if (TMQTTTopic* topic = GetTopic(name)) return topic;
    auto topic = std::make_unique<TMQTTTopic>(name);
    FList.Add(name, topic.get());
    // The pointer is released only after Add has returned: if Add throws, the topic is still freed
    // here.
    return topic.release();
}

// Compares the QoS held at the time of the call, so a topic changed from 0 to 2 is found under 2
// only.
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
    FLink.store(nullptr);
    // With FLink already null, a callback arriving during this destruction gets no link from
    // GetLink and mqttNoneState from GetState. The broker's topics, tags and schedule still exist
    // at this point.
    FLinkOwner.reset();
}

std::unique_ptr<TUniqueObject> TMQTTBroker::CreateUnique() const {
    return std::make_unique<TMQTTBroker>();
}

const TSettingsTable<TMQTTBroker>& TMQTTBroker::Settings() {
    using R = TSettingRows<TMQTTBroker>;
    // The key strings are the file format. "reconect_period" must keep its spelling: under another
    // key, a stored period would be missed and a new broker would stay at 60000.
    static const R::TTable table = R::Table(
        nullptr,
        {
            R::Text("host", R::Field<&TMQTTBroker::FHost>(), "localhost"),
            R::Int("port", R::Field<&TMQTTBroker::FPort>(), 1883).Clamped(0, 65535),
            R::Text("user", R::Field<&TMQTTBroker::FUser>()),
            R::Secret("password", R::Field<&TMQTTBroker::FPassword>()),
            R::Text("name", R::Field<&TMQTTBroker::FName>(), MQTTDefaultBrokerName)
                .Names(TNameKind::nkBroker),
            // A new broker's client identity is made with it; a file without one keeps it.
            R::Text("id", R::Field<&TMQTTBroker::FID>()).KeepsHeld(),
            R::Text("desc", R::Field<&TMQTTBroker::FDescription>()),
            R::Int("protocol", R::Field<&TMQTTBroker::FProtocol>(), 4).Range(0, 255),
            R::Int("reconect_period", R::Field<&TMQTTBroker::FReconnectPeriod>(), 60000)
                .Clamped(0, INT64_MAX),
            R::Text("willname", R::Field<&TMQTTBroker::FWillName>()),
            R::Int("willqos", R::Field<&TMQTTBroker::FWillQos>(), 0).Clamped(0, 2),
            R::Bool("willretain", R::Field<&TMQTTBroker::FWillRetain>(), false),
            R::Text("willvalue", R::Field<&TMQTTBroker::FWillValue>()),
            R::Int("publishperiod", R::Field<&TMQTTBroker::FPublishPeriod>(), 0).Clamped(0, UINT32_MAX),
            R::Bool("sslenable", R::Field<&TMQTTBroker::FSSLEnable>(), false),
            // Absent means checked: unchecked by default, any host could pose as the broker.
            R::Bool("sslverify", R::Field<&TMQTTBroker::FSSLVerify>(), true),
            R::Text("sslcacertpath", R::Field<&TMQTTBroker::FSSLCACertPath>()),
            R::Text("sslclientcertpath", R::Field<&TMQTTBroker::FSSLClientSertPath>()),
            R::Text("sslclientkeypath", R::Field<&TMQTTBroker::FSSLClientKeyPath>()),
            R::Text("prefix", R::Field<&TMQTTBroker::FTopicPrefix>()),
            R::Text("pubsuff", R::Field<&TMQTTBroker::FPublishSuffix>()),
            R::Text("subsuff", R::Field<&TMQTTBroker::FSubscribeSuffix>()),
        });
    return table;
}

void TMQTTBroker::Assign(const TUniqueObject& source) {
    // The cast gives null for another class and is checked before anything is copied, so a refused
    // assignment leaves this broker unchanged.
    const auto* s = dynamic_cast<const TMQTTBroker*>(&source);
    if (!s) throw Exception(MQTTBrokerAssignError);
    TUniqueObject::Assign(source);
    Settings().Copy(this, s);
}

std::unique_ptr<TMQTTBroker> TMQTTBroker::CloneBroker(bool newUniqueNumber) const {
    auto clone = std::make_unique<TMQTTBroker>();
    clone->Assign(*this);
    // Has to follow Assign, which copies the source's GUID and would overwrite one set earlier.
    if (newUniqueNumber) clone->SetUniqueNumber(TGuid::Create());
    return clone;
}

void TMQTTBroker::LoadSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

void TMQTTBroker::SaveSettings(INode& node) const {
    Settings().Save(this, node);
}

void TMQTTBroker::MakeNewClientID() {
    FID = TGuid::Create().ToString();
}

std::string TMQTTBroker::GetShortInfo() const {
    return fmt::sprintf("%s (%s)", FName, FHost);
}

TMQTTBrokerState TMQTTBroker::GetState() const {
    // Read once into a local, so the check and the call use the same pointer.
    IMQTTBrokerLink* link = GetLink();
    return link ? link->GetState() : TMQTTBrokerState::mqttNoneState;
}

// The link outlives a stop: a second start skips the factory and only calls the link's own Start.
void TMQTTBroker::Start() {
    if (!FInUse) return;
    if (!FLinkOwner) {
        const auto& factory = GetMQTTBrokerLinkFactory();
        // Calling an empty std::function would throw; without a factory the broker simply stays
        // without a link.
        if (!factory) return;
        FLinkOwner = factory(*this);
        // Pairs with the acquire load in GetLink: a publisher that sees the pointer also sees the
        // finished link behind it.
        FLink.store(FLinkOwner.get(), std::memory_order_release);
    }
    // The factory may have returned null. Nothing starts then, and the next Start asks it again.
    if (FLinkOwner) FLinkOwner->Start();
}

void TMQTTBroker::Stop() {
    // FInUse is not tested, so a link started earlier can still be stopped after ClearTopics has
    // cleared the flag.
    if (FLinkOwner) FLinkOwner->Stop();
}

void TMQTTBroker::Loop() {
    if (FInUse && FLinkOwner) FLinkOwner->Loop();
}

void TMQTTBroker::Publish(TTag& tag) {
    // Uses the atomic pointer, not FLinkOwner, because a publisher may run while Start is
    // assigning the owner.
    if (IMQTTBrokerLink* link = GetLink()) link->Publish(tag);
}

// ---- list ----

long TMQTTBrokersList::AddBroker(TMQTTBroker* broker) {
    // The name is chosen before the broker joins the list, or the search would find the broker
    // itself. A taken name is replaced, not extended: with "X" and "Брокер №1" held, a second "X"
    // becomes "Брокер №2".
    broker->FName = FirstFreeName([this](const std::string& name) { return FindBrokerByName(name) >= 0; },
                                  broker->FName.empty() ? std::string(MQTTBrokerBaseName) : broker->FName,
                                  MQTTBrokerNumberedPrefix, 1);
    const long index = static_cast<long>(FBrokers.Add(broker->FName, broker));
    // The text is taken once, here. A GUID changed after the broker was added would not be found
    // by FindBrokerByUID.
    FGuids.push_back(broker->GetUniqueNumber().ToString());
    return index;
}

void TMQTTBrokersList::DeleteBroker(long index) {
    // Erasing outside the vector is undefined behaviour, so a bad index leaves both lists as they
    // are.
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
        // Indexes handed out by the schedule's Add mean nothing after this; tags have to be added
        // again for the next run.
        broker->FPublishSchedule.Reset();
        broker->FInUse = false;
    }
}

long TMQTTBrokersList::FindBrokerByName(const std::string& name) const {
    // By the names the brokers hold now: the brokers dialog renames them after they were added.
    for (std::size_t i = 0; i < GetCount(); ++i)
        if (GetItem(static_cast<long>(i))->FName == name) return static_cast<long>(i);
    return -1;
}

long TMQTTBrokersList::FindBrokerByUID(const TGuid& guid) const {
    const auto it = std::find(FGuids.begin(), FGuids.end(), guid.ToString());
    return it == FGuids.end() ? -1 : static_cast<long>(it - FGuids.begin());
}

bool TMQTTBrokersList::GetGuidByName(const std::string& name, TGuid& guid) const {
    // An unknown name arrives as -1, for which GetItem must give null; guid then keeps its old
    // value.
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
        // A broker that throws is not taken out of use: the next cycle steps it again.
        ContainedRun(*broker, [broker] { broker->Loop(); });
    }
}

}  // namespace orvik
