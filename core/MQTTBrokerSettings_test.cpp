/*
 * Checks broker settings, the naming and lookup rules of the broker list, topic binding, and how a
 * run treats unused and failing brokers. Settings are written to an XML configuration in memory
 * and read back into a second broker. The run test replaces the real client with a fake link made
 * by a test factory and reads the log through a capture, so no network is needed. That factory is
 * shared by the whole process, which is why the fixture clears it after each test.
 */
#include "core/MQTTBrokerSettings.h"

#include <gtest/gtest.h>

#include "core/TagsUnit.h"
#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

// The broker's element as the configuration file would hold it.
struct TSavedBroker {
    // Node refers into the document held by Config, so the two are kept together; without Config,
    // Node would be left dangling.
    IConfigPtr Config = CreateXmlConfig();
    TXmlNode Node;
    explicit TSavedBroker(const TMQTTBroker& broker) {
        broker.SaveSettings(*Config->GetRootNode()->AppendNode("broker"));
        Node = XmlConfigDocument(*Config).child("root").child("broker");
    }
};

// Each value set here differs from that of a new broker, so a setting missing from the table shows
// up as a mismatch after the load.
TEST(MQTTBrokerSettings, EverySettingSurvivesSaveAndLoadAndThePasswordIsNotStoredInClear) {
    TMQTTBroker b;
    b.FHost = "10.1.2.3";
    b.FPort = 8883;
    b.FUser = "operator";
    // Mixes ASCII, a space and Cyrillic, so the round trip also covers multi-byte text; the ASCII
    // part is what the search in the stored value looks for.
    b.FPassword = "s3cret пароль";
    b.FName = "B1";
    b.FID = "client-7";
    b.FDescription = "цех 2";
    b.FProtocol = 5;
    // Larger than 4294967295, the 32-bit unsigned maximum, so a narrowing anywhere on the way
    // would change it.
    b.FReconnectPeriod = 5000000000LL;
    b.FWillName = "plant/status";
    b.FWillQos = 2;
    b.FWillRetain = true;
    b.FWillValue = "offline";
    b.FPublishPeriod = 2500;
    b.FSSLEnable = true;
    b.FSSLVerify = false;
    b.FSSLCACertPath = "/etc/ca.pem";
    b.FSSLClientSertPath = "/etc/c.pem";
    b.FSSLClientKeyPath = "/etc/c.key";
    b.FTopicPrefix = "plant";
    b.FPublishSuffix = "state";
    b.FSubscribeSuffix = "set";

    TSavedBroker saved(b);
    const std::string stored = GetAttributeValue(saved.Node, "password");
    // An empty attribute would also pass the search below, so it is ruled out first.
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_EQ(GetAttributeValue(saved.Node, "reconect_period"), "5000000000");

    TMQTTBroker l;
    l.LoadSettings(saved.Node);
    EXPECT_EQ(l.FHost, b.FHost);
    EXPECT_EQ(l.FPort, b.FPort);
    EXPECT_EQ(l.FUser, b.FUser);
    EXPECT_EQ(l.FPassword, b.FPassword);
    EXPECT_EQ(l.FName, b.FName);
    EXPECT_EQ(l.FID, b.FID);
    EXPECT_EQ(l.FDescription, b.FDescription);
    EXPECT_EQ(l.FProtocol, b.FProtocol);
    EXPECT_EQ(l.FReconnectPeriod, b.FReconnectPeriod);
    EXPECT_EQ(l.FWillName, b.FWillName);
    EXPECT_EQ(l.FWillQos, b.FWillQos);
    EXPECT_EQ(l.FWillRetain, b.FWillRetain);
    EXPECT_EQ(l.FWillValue, b.FWillValue);
    EXPECT_EQ(l.FPublishPeriod, b.FPublishPeriod);
    EXPECT_EQ(l.FSSLEnable, b.FSSLEnable);
    EXPECT_EQ(l.FSSLVerify, b.FSSLVerify);
    EXPECT_EQ(l.FSSLCACertPath, b.FSSLCACertPath);
    EXPECT_EQ(l.FSSLClientSertPath, b.FSSLClientSertPath);
    EXPECT_EQ(l.FSSLClientKeyPath, b.FSSLClientKeyPath);
    EXPECT_EQ(l.FTopicPrefix, b.FTopicPrefix);
    EXPECT_EQ(l.FPublishSuffix, b.FPublishSuffix);
    EXPECT_EQ(l.FSubscribeSuffix, b.FSubscribeSuffix);
    // The identity is never stored: a loaded broker has a GUID of its own.
    EXPECT_NE(l.GetUniqueNumber(), b.GetUniqueNumber());
}

TEST(MQTTBrokerSettings, ANewOrEmptyBrokerHasTheDefaultsAndChecksCertificates) {
    IConfigPtr config = CreateXmlConfig();
    // An element without attributes makes every row of the table meet a missing value.
    config->GetRootNode()->AppendNode("broker");
    TMQTTBroker b;
    b.LoadSettings(XmlConfigDocument(*config).child("root").child("broker"));
    EXPECT_EQ(b.FHost, "localhost");
    EXPECT_EQ(b.FPort, 1883);
    EXPECT_EQ(b.FName, "Брокер №1");
    EXPECT_EQ(b.FProtocol, 4);
    EXPECT_EQ(b.FReconnectPeriod, 60000);
    // Checked unless unticked, also in a file without the key: else any host could pose as the broker.
    EXPECT_TRUE(b.FSSLVerify);
    EXPECT_FALSE(b.FSSLEnable);
    EXPECT_TRUE(b.FPassword.empty());
    // The element has no "id", so the client ID made by the constructor must still be there after
    // the load.
    TGuid id;
    EXPECT_TRUE(TGuid::TryParse(b.FID, id));
    // 32 hexadecimal digits, 4 hyphens and 2 braces.
    EXPECT_EQ(b.FID.size(), 38u);
    EXPECT_EQ(b.GetShortInfo(), "Брокер №1 (localhost)");
}

TEST(MQTTBrokerSettings, CloneKeepsTheIdentityUnlessAskedForANewOne) {
    TMQTTBroker b;
    b.FName = "B";
    b.FPassword = "p";
    const auto same = b.CloneBroker(false);
    const auto other = b.CloneBroker(true);
    EXPECT_EQ(same->GetUniqueNumber(), b.GetUniqueNumber());
    EXPECT_NE(other->GetUniqueNumber(), b.GetUniqueNumber());
    // A clone may carry the same name as its source; names are made unique only when a broker is
    // added to a list.
    EXPECT_EQ(other->FName, "B");
    EXPECT_EQ(other->FPassword, "p");
}

TEST(MQTTBrokersList, NamesAreMadeUniqueAndGuidsStayAlignedWithTheBrokers) {
    TMQTTBrokersList list;
    // The list takes the broker over, so the returned pointer is only for looking at it and is
    // valid until the list drops it.
    auto add = [&list](const std::string& name) {
        auto b = std::make_unique<TMQTTBroker>();
        b->FName = name;
        TMQTTBroker* raw = b.get();
        list.AddBroker(std::move(b));
        return raw;
    };
    TMQTTBroker* b = add("B");
    TMQTTBroker* e1 = add("");
    TMQTTBroker* e2 = add("");
    // The two unnamed brokers have already taken "Брокер" and "Брокер №1", so this explicit name
    // is in use and the next free number is 2.
    TMQTTBroker* n = add("Брокер №1");
    EXPECT_EQ(b->FName, "B");
    EXPECT_EQ(e1->FName, "Брокер");
    EXPECT_EQ(e2->FName, "Брокер №1");
    EXPECT_EQ(n->FName, "Брокер №2");

    // Taken from the middle, so e2 and n move from positions 2 and 3 to 1 and 2; the GUID texts
    // have to move with them. The list owned e1, which must not be used after this.
    list.RemoveBroker(e1);
    ASSERT_EQ(list.GetCount(), 3u);
    EXPECT_EQ(list.FindBrokerByUID(b->GetUniqueNumber()), 0);
    EXPECT_EQ(list.FindBrokerByUID(e2->GetUniqueNumber()), 1);
    EXPECT_EQ(list.FindBrokerByUID(n->GetUniqueNumber()), 2);
    EXPECT_EQ(list.FindBrokerByName("Брокер №2"), 2);
    TGuid guid;
    ASSERT_TRUE(list.GetGuidByName("Брокер №1", guid));
    EXPECT_EQ(guid, e2->GetUniqueNumber());
    // This was the name of the removed broker, and no other broker took it over.
    EXPECT_FALSE(list.GetGuidByName("Брокер", guid));
    // Removing the first broker shifts the rest again: n goes from 2 to 1.
    list.DeleteBroker(0);
    EXPECT_EQ(list.FindBrokerByUID(n->GetUniqueNumber()), 1);
}

// The dialog renames brokers after they were added: names are looked up as the brokers hold them now.
TEST(MQTTBrokersList, NamesAreLookedUpAsTheBrokersHoldThemNowAfterARename) {
    TMQTTBrokersList list;
    auto first = std::make_unique<TMQTTBroker>();
    TMQTTBroker* renamed = first.get();
    list.AddBroker(std::move(first));
    ASSERT_EQ(renamed->FName, "Брокер №1");
    // Written straight to the field, so the list is not told of the change.
    renamed->FName = "X";
    EXPECT_EQ(list.FindBrokerByName("X"), 0);
    EXPECT_EQ(list.FindBrokerByName("Брокер №1"), -1);
    TGuid guid;
    ASSERT_TRUE(list.GetGuidByName("X", guid));
    EXPECT_EQ(guid, renamed->GetUniqueNumber());

    auto added = std::make_unique<TMQTTBroker>();
    TMQTTBroker* fresh = added.get();
    list.AddBroker(std::move(added));
    // The rename set the default name free, so the second new broker gets it without a number
    // change.
    EXPECT_EQ(fresh->FName, "Брокер №1");
    std::unique_ptr<TMQTTBroker> twin = renamed->CloneBroker(true);
    TMQTTBroker* copy = twin.get();
    list.AddBroker(std::move(twin));
    // "X" is held by the source and "Брокер №1" by the broker just added, so numbering from 1
    // arrives at 2.
    EXPECT_EQ(copy->FName, "Брокер №2");
    EXPECT_EQ(list.FindBrokerByName("X"), 0);
}

TEST(MQTTTopicList, ATopicBoundTwiceIsOneTopicWithTheLastQos) {
    TMQTTTopicList topics;
    TMQTTTopic* first = topics.GetTopicIfNotExistsCreate("a/b");
    first->FQOS = 0;
    TMQTTTopic* again = topics.GetTopicIfNotExistsCreate("a/b");
    // Both pointers lead to the same topic, so this replaces the 0 set above and the search for
    // QoS 0 finds nothing.
    again->FQOS = 2;
    topics.GetTopicIfNotExistsCreate("c")->FQOS = 1;
    EXPECT_EQ(first, again);
    EXPECT_EQ(topics.GetCount(), 2u);
    EXPECT_TRUE(topics.GetTopicsByQos(0).empty());
    ASSERT_EQ(topics.GetTopicsByQos(2).size(), 1u);
    EXPECT_EQ(topics.GetTopicsByQos(2)[0]->FTopic, "a/b");
    EXPECT_EQ(topics.GetTopic("x"), nullptr);
}

// A link that counts its calls and can be made to fail.
struct TFakeLink : IMQTTBrokerLink {
    // The counters belong to the test, since the link itself is owned by its broker and reachable
    // only as IMQTTBrokerLink.
    int* Starts;
    int* Loops;
    bool Throw;
    TFakeLink(int* starts, int* loops, bool fail) : Starts(starts), Loops(loops), Throw(fail) {}
    void Start() override { ++*Starts; }
    void Stop() override {}
    void Loop() override {
        // Counted before the throw, so failing steps are included in the total.
        ++*Loops;
        if (Throw) throw Exception("link failure");
    }
    void Publish(TTag&) override {}
    TMQTTBrokerState GetState() const override { return TMQTTBrokerState::mqttConnected; }
};

class MQTTBrokersRun : public ::testing::Test {
protected:
    void SetUp() override {
        StartLogs();
        Capture = std::make_shared<test::TLogCapture>();
        AddLogsConsumer(Capture);
    }
    void TearDown() override {
        // The test's factory captures local counters by reference; left registered, it would point
        // to dead variables once the test has ended.
        SetMQTTBrokerLinkFactory({});
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    std::shared_ptr<test::TLogCapture> Capture;
};

TEST_F(MQTTBrokersRun, ABrokerNotInUseIsNeverStartedAndOneFailingBrokerDoesNotStopTheOthers) {
    int starts[3] = {}, loops[3] = {};
    SetMQTTBrokerLinkFactory([&](TMQTTBroker& b) -> std::unique_ptr<IMQTTBrokerLink> {
        // Picks the counter slot by name: A is 0, B is 1 and anything else 2. Only slot 0 gets a
        // link that throws.
        const int i = b.FName == "A" ? 0 : b.FName == "B" ? 1 : 2;
        return std::make_unique<TFakeLink>(&starts[i], &loops[i], i == 0);
    });
    TMQTTBrokersList list;
    for (const char* name : {"A", "B", "C"}) {
        auto b = std::make_unique<TMQTTBroker>();
        b->FName = name;
        b->FInUse = std::string(name) != "C";
        list.AddBroker(std::move(b));
    }
    list.Start();
    list.Loop();
    // A second pass shows that the exception in the first did not take A out of the cycle.
    list.Loop();
    list.Stop();
    EXPECT_EQ(starts[0], 1);
    EXPECT_EQ(starts[1], 1);
    EXPECT_EQ(loops[0], 2);
    EXPECT_EQ(loops[1], 2);
    EXPECT_EQ(starts[2], 0);
    EXPECT_EQ(loops[2], 0);
    // C was not in use, so Start returned before asking the factory and no link was ever made.
    EXPECT_EQ(list.GetItem(2)->GetLink(), nullptr);
    // The host is the default one, as the test sets only the name.
    EXPECT_TRUE(Capture->Has("A (localhost) - link failure"));
}

}  // namespace
}  // namespace orvik
