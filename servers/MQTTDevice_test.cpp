/*
 * Tests the MQTT device and its tags, first against a fake broker link and at the end against a
 * real Mosquitto broker. The fixture builds one configuration with a broker, a device and a group;
 * a test adds its tags and only then starts the run. With the fake link nothing runs by itself:
 * the test sets the link's state, steps the device and checks qualities, values and published
 * texts right after the cause. The last test starts the whole program instead, so it has to wait
 * for conditions rather than step. Whichever way a run was started, a flag records it and TearDown
 * stops it before the configuration is cleared.
 */
#include "servers/MQTTDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "servers/MQTT.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A broker link whose state the test sets; it records what it is asked to publish.
class TFakeLink : public IMQTTBrokerLink {
public:
    void Start() override {}
    void Stop() override {}
    void Loop() override {}
    void Publish(TTag& tag) override {
        // A call made while not connected leaves no trace, so Published holds only what a
        // connected broker would have received.
        if (GetState() != TMQTTBrokerState::mqttConnected) return;
        Published.push_back(tag.GetName() + "=" + VarToStr(tag.GetValue()));
        tag.EditMQTT().FMQTTValue = tag.GetValue();
    }
    TMQTTBrokerState GetState() const override { return State.load(); }
    // Starts as not connected, and stays so until a test assigns another state. Atomic, so that it
    // may be read on one thread while another sets it.
    std::atomic<TMQTTBrokerState> State{TMQTTBrokerState::mqttNoneState};
    std::vector<std::string> Published;
};

// Polls every 10 ms and returns as soon as the condition holds, so a long limit costs time only on
// failure. The condition runs on the calling thread.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look: the condition may have come true during the final sleep, after which the loop
    // ends without asking again.
    return done();
}

// A configuration with broker "B1" and the MQTT device "M1" bound to it, made by the device
// factory; each test adds its tags to group "G" and starts the run its own way.
class MQTTDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks are global to the process. The copy is put back in TearDown, so what one test
        // registers does not reach the next.
        SavedHooks = TagHooks();
        AppSettings().Reset();
        StartLogs();
        Config.Clear();
        SetConfiguration(&Config);
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "B1";
        broker->FHost = "127.0.0.1";
        // The plain pointer is taken before the move. From then on the configuration owns the
        // broker, and the pointer is good until Config.Clear(); Device and Group below follow the
        // same pattern.
        Broker = broker.get();
        Config.GetMQTTBrokers().AddBroker(std::move(broker));
        // Has to come before CreateDevice, which needs a maker for dtMQTT.
        RegisterMQTT();
        std::unique_ptr<TDevice> made = CreateDevice(dtMQTT);
        Device = dynamic_cast<TMQTTDevice*>(made.get());
        // A failure here skips the test body, but TearDown still runs; it uses Device only when
        // FakeRun is set, so a null pointer does no harm there.
        ASSERT_NE(Device, nullptr);
        Device->SetName("M1");
        // The device refers to its broker by name, so this text must equal the broker's FName.
        Device->FMQTTBroker = "B1";
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        Device->GetGroups().Add(std::move(group));
        Config.GetDevices().Add(std::move(made));
    }
    void TearDown() override {
        if (Started) AppState().StopSequence();
        // The device is stopped before the brokers it reads its state from, and both before Clear
        // destroys them.
        if (FakeRun) {
            Device->Stop();
            Config.GetMQTTBrokers().Stop();
        }
        Config.Clear();
        SetConfiguration(nullptr);
        UnregisterMQTT();
        TagHooks() = SavedHooks;
        StopLogs();
        AppSettings().Reset();
    }

    // Makes the tag through the device, as the program would, and hands it over by plain pointer.
    // The result is for the test to inspect and must not be deleted. Name, type, group and topic
    // are set before Device->AddTag sees the tag.
    TMQTTDeviceTag* AddTag(const std::string& name, TVarType type, const std::string& topic) {
        auto* tag = dynamic_cast<TMQTTDeviceTag*>(Device->CreateTag().release());
        tag->SetName(name);
        tag->SetVarType(type);
        tag->SetGroup(Group);
        tag->EditMQTT().FMQTTTopic = topic;
        Device->AddTag(tag);
        return tag;
    }
    // Kept apart from the start of a run because the settings test needs the binding without any
    // run, and the test with the real broker starts the program itself.
    void Bind() {
        Config.AssignMQTT(true);
        Config.GetDevices().UpdateTagsNames();
    }
    // The run without threads: the broker's state is the test's, the device is stepped by hand.
    TFakeLink& StartWithFakeLink() {
        // Set before the brokers start, so that the broker is given the fake link. The broker owns
        // the link; the test keeps only a pointer to it.
        SetMQTTBrokerLinkFactory([this](TMQTTBroker&) -> std::unique_ptr<IMQTTBrokerLink> {
            auto link = std::make_unique<TFakeLink>();
            Link = link.get();
            return link;
        });
        Bind();
        Config.GetDevices().UpdateGlobalTagsList();
        Config.PrepareMQTTTopics();
        Config.GetMQTTBrokers().Start();
        Device->Start(false);
        // From here TearDown has to stop the device and the brokers.
        FakeRun = true;
        EXPECT_NE(Link, nullptr);
        return *Link;
    }
    // One pass of the device's work. System tags go first, so "Connected" is up to date when the
    // queue is processed. The tests expect false while the broker is not connected.
    bool Step() {
        Device->ProcessSystemTags();
        return Device->ProcessQueue();
    }
    bool Connected() { return Device->GetConnectedTag()->GetValue().AsBool(); }

    TTagHooks SavedHooks;
    TConfiguration Config;
    TMQTTBroker* Broker = nullptr;
    TMQTTDevice* Device = nullptr;
    TGroup* Group = nullptr;
    // Null until StartWithFakeLink has run; the test with the real broker never sets it.
    TFakeLink* Link = nullptr;
    bool FakeRun = false;
    bool Started = false;
};

// V and W differ only in V's default, so each difference in quality below comes from the default.
// The link goes from unconnected to connected, lost and connected again.
TEST_F(MQTTDeviceTest, QualitiesFollowTheBrokerAndADefaultHoldsUntilTheFirstConnection) {
    TMQTTDeviceTag* v = AddTag("V", varInteger, "plant/v");
    v->FEnableDefault = true;
    // Text, as settings hold it; the start converts it to the tag's type, which gives the integer
    // 5.
    v->FDefaultValue = TVariant(std::string("5"));
    TMQTTDeviceTag* w = AddTag("W", varInteger, "plant/w");
    TFakeLink& link = StartWithFakeLink();
    EXPECT_EQ(Device->GetMQTTBrokerIndex(), 0);
    EXPECT_EQ(w->MQTT().FMQTTBroker, "B1");  // the device's broker is the tags' broker
    EXPECT_TRUE(VarSameValue(v->GetValue(), TVariant(5)));
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(v->GetDefaultPending());
    EXPECT_FALSE(v->EnableMQTTPublish());  // a pending default is not published

    // Not connected yet: the others show "not connected", the default stands.
    EXPECT_FALSE(Step());
    EXPECT_FALSE(Connected());
    EXPECT_EQ(w->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);

    link.State = TMQTTBrokerState::mqttConnected;
    Step();
    EXPECT_TRUE(Connected());
    // Connected but without a message yet, W is uncertain rather than good. V stays good because
    // its default still stands in.
    EXPECT_EQ(w->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(link.Published.empty());

    // A message replaces the default, and from then on the value is published.
    v->OnSubscribeMessage(TVariant(std::string("7")));
    // The text "7" becomes the integer 7, and the default stops pending. That is what lets this
    // step publish V, which the step before left out.
    Step();
    EXPECT_TRUE(VarSameValue(v->GetValue(), TVariant(7)));
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(link.Published, std::vector<std::string>{"V=7"});

    // Lost: every tag is not connected and pending writes fail.
    TDeviceWriteTask task;
    {
        // The write value and the queued task are set under one guard, and the block ends it
        // before the device is stepped.
        TOPCWriteSectionGuard section;
        w->SetWriteValue(TVariant(1));
        task.AddTag(w, 0);
        Device->AddWriteTask(&task);
    }
    link.State = TMQTTBrokerState::mqttDisconnected;
    EXPECT_FALSE(Step());
    EXPECT_FALSE(Connected());
    // V was spared before the first connection, but its default no longer pends, so it now loses
    // its quality like W.
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(w->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    // The write is finished with an error instead of waiting for the broker to return, so its
    // client gets an answer and the queue is empty.
    EXPECT_TRUE(task.GetReady());
    EXPECT_EQ(WriteOutcomeOf(task.GetWriteTask(0).Error), TWriteOutcome::woChannelDown);
    EXPECT_EQ(Device->GetWriteTasksCount(), 0u);

    // Back: values are unknown until messages come, the default's included.
    link.State = TMQTTBrokerState::mqttConnected;
    Step();
    // V still holds 7, but that came from before the break; the exception for defaults covers the
    // first connection only.
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(w->GetQuality(), OPC_QUALITY_UNCERTAIN);
}

// "Bad" is added before V, so V's good default shows that the failed one did not end the start for
// the tags after it.
TEST_F(MQTTDeviceTest, ADefaultThatIsNoValueOfItsTypeIsLeftOutWithItsReasonAndTheRunGoesOn) {
    // Attached before the start, because the line looked for is written while the defaults are
    // applied.
    auto capture = std::make_shared<test::TLogCapture>();
    AddLogsConsumer(capture);
    TMQTTDeviceTag* bad = AddTag("Bad", varInteger, "plant/bad");
    bad->FEnableDefault = true;
    bad->FDefaultValue = TVariant(std::string("abc"));  // as a hand-edited file can hold it
    TMQTTDeviceTag* v = AddTag("V", varInteger, "plant/v");
    v->FEnableDefault = true;
    v->FDefaultValue = TVariant(std::string("5"));
    TFakeLink& link = StartWithFakeLink();
    EXPECT_TRUE(VarSameValue(v->GetValue(), TVariant(5)));
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(bad->GetValue().IsNull());
    // If it still pended, the tag would be treated as one with a default and escape the "not
    // connected" quality checked below.
    EXPECT_FALSE(bad->GetDefaultPending());
    ASSERT_TRUE(capture->WaitFor("значение по умолчанию не применено"));
    const auto lines = capture->Find("значение по умолчанию не применено");
    // Exactly one line for two tags with defaults: the one that converts is not reported. The line
    // has to name the tag and quote the value so that the setting can be found.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Text.find(bad->GetFullName()), std::string::npos) << lines[0].Text;
    EXPECT_NE(lines[0].Text.find("\"abc\""), std::string::npos) << lines[0].Text;

    // From here it is a tag like any without a default.
    Step();
    EXPECT_EQ(bad->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    link.State = TMQTTBrokerState::mqttConnected;
    Step();
    bad->OnSubscribeMessage(TVariant(std::string("3")));
    Step();
    EXPECT_TRUE(VarSameValue(bad->GetValue(), TVariant(3)));
    EXPECT_EQ(bad->GetQuality(), OPC_QUALITY_GOOD);
    RemoveLogsConsumer(capture);
}

// One task carries a write that fails and one that succeeds, to show that each gets its own
// result.
TEST_F(MQTTDeviceTest, ClientWritesTakeAtOnceAndOneThatDoesNotConvertReportsAnError) {
    TMQTTDeviceTag* v = AddTag("V", varInteger, "plant/v");
    TMQTTDeviceTag* w = AddTag("W", varInteger, "plant/w");
    w->SetAccessType(TTagAccessType::atWrite);
    TFakeLink& link = StartWithFakeLink();
    link.State = TMQTTBrokerState::mqttConnected;
    Step();
    link.Published.clear();  // the write-only tag's start value

    TDeviceWriteTask task;
    {
        TOPCWriteSectionGuard section;
        v->SetWriteValue(TVariant(std::string("abc")));
        w->SetWriteValue(TVariant(9));
        // The second argument is the position at which GetWriteTask later finds the tag's result:
        // 0 for V, 1 for W.
        task.AddTag(v, 0);
        task.AddTag(w, 1);
        Device->AddWriteTask(&task);
    }
    // Stops at the first step that finishes the task, and after three at the latest, so a task
    // that never finishes fails the assertion instead of hanging the test.
    for (int i = 0; i < 3 && !task.GetReady(); ++i) Step();
    ASSERT_TRUE(task.GetReady());
    EXPECT_EQ(task.GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_BAD);
    EXPECT_EQ(task.GetWriteTask(1).Error, HR_S_OK);
    EXPECT_TRUE(VarSameValue(w->GetValue(), TVariant(9)));
    EXPECT_EQ(w->GetQuality(), OPC_QUALITY_GOOD);
    // Only W: the write that did not convert published nothing.
    EXPECT_EQ(link.Published, std::vector<std::string>{"W=9"});
}

TEST(MQTTDeviceTag, AccessDecidesTheDirectionsAndAWriteOnlyTagHasNoDefault) {
    struct Case {
        TTagAccessType Access;
        bool Subscribe, Publish;
    };
    // The access is printed as a number on failure, since all three cases share the same two
    // checks.
    for (const Case& c : {Case{TTagAccessType::atFull, true, true}, Case{TTagAccessType::atRead, true, false},
                          Case{TTagAccessType::atWrite, false, true}}) {
        TMQTTDeviceTag tag;
        tag.SetAccessType(c.Access);
        EXPECT_EQ(tag.GetEnableMQTTSubscribe(), c.Subscribe) << static_cast<int>(c.Access);
        EXPECT_EQ(tag.GetEnableMQTTPublish(), c.Publish) << static_cast<int>(c.Access);
    }
    TMQTTDeviceTag fresh;
    EXPECT_EQ(fresh.GetVarType(), varOleStr);
    EXPECT_EQ(fresh.FMQTTDataType, varOleStr);
    EXPECT_TRUE(fresh.MQTT().FMQTTSubscribe && fresh.MQTT().FMQTTPublish);
    EXPECT_TRUE(fresh.GetMQQTOnlyDevice());

    TXmlDocument doc;
    LoadXmlText(doc,
                "<t><a name=\"A\" access=\"2\" endef=\"True\" defval=\"5\"/>"
                "<b name=\"B\" access=\"0\" endef=\"True\" defval=\"5\"/></t>");
    TMQTTDeviceTag writeOnly, full;
    // Both nodes carry the same default. Access 2 is write-only and drops it on loading, while
    // access 0 is full and keeps it, still as the text "5".
    writeOnly.LoadSettings(doc.child("t").child("a"));
    full.LoadSettings(doc.child("t").child("b"));
    EXPECT_FALSE(writeOnly.FEnableDefault);
    EXPECT_TRUE(writeOnly.FDefaultValue.IsNull());
    EXPECT_TRUE(full.FEnableDefault);
    EXPECT_EQ(full.FDefaultValue.AsString(), "5");

    // A value that does not convert leaves the tag as it was.
    full.SetVarType(varInteger);
    // Gives the tag a known value first, so that the failed conversion has something to leave
    // untouched.
    full.SetValue(TVariant(3));
    EXPECT_ANY_THROW(full.SetValue(TVariant(std::string("abc"))));
    EXPECT_TRUE(VarSameValue(full.GetValue(), TVariant(3)));
    full.SetValue(TVariant::Null());
    EXPECT_EQ(full.GetQuality(), OPC_QUALITY_UNCERTAIN);
}

// Takes one tag through two round trips, XML and then CSV, each loaded into a different device so
// that nothing is read back from the original.
TEST_F(MQTTDeviceTest, SettingsAndCSVCarryTheDefaultAndNoBlocks) {
    TMQTTDeviceTag* v = AddTag("V", varInteger, "plant/v");
    v->FEnableDefault = true;
    v->FDefaultValue = TVariant(std::string("5"));
    Bind();
    Device->SetMQTTBrokerGuid(Broker->GetUniqueNumber());  // as the device's settings form binds it
    auto config = CreateXmlConfig();
    Device->SaveSettings(*config->GetRootNode()->AppendNode("device"));
    const std::string text = config->GetAsText();
    EXPECT_NE(text.find("type=\"mqtt\""), std::string::npos) << text;

    TXmlDocument doc;
    LoadXmlText(doc, text);
    // A tag whose group is not among the device's groups goes into the default group.
    TXmlNode tags = doc.child("root").child("device").child("tags");
    // The copy becomes the second tag and names a group the device does not have. It must still be
    // loaded, with the default group in its full name.
    tags.append_copy(tags.first_child()).attribute("group").set_value("Нет");
    std::unique_ptr<TDevice> loaded = CreateDevice(dtMQTT);
    loaded->LoadSettings(doc.child("root").child("device"));
    ASSERT_EQ(loaded->GetTags().GetCount(), 2u);
    EXPECT_EQ(loaded->GetTags().GetItem(1)->GetFullName(), "M1.Группа.V");
    auto* tag = dynamic_cast<TMQTTDeviceTag*>(loaded->GetTags().GetItem(0));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->GetFullName(), "M1.G.V");
    EXPECT_TRUE(tag->FEnableDefault);
    EXPECT_EQ(tag->MQTT().FMQTTBroker, "B1");
    EXPECT_EQ(tag->MQTT().FMQTTTopic, "plant/v");

    const std::string dir = test::MakeTempDir("csv");
    Device->ExportTo(dir + "/m1.csv");
    const std::string csv = AnsiToUtf8(test::ReadFile(dir + "/m1.csv"));
    EXPECT_EQ(csv.find("blocks"), std::string::npos) << csv;
    // The row reads: name V, type 3, group G, no description, access FULL, default on, default 5.
    // The two default columns stand right after access, and the MQTT columns follow with none for
    // scaling between.
    EXPECT_NE(csv.find("\r\ntags\r\nname;type;group;desc;access;endef;defval;" +
                       std::string(ImportCSVTexts::TagMQTTHeader) + "\r\nV;3;G;;FULL;True;5;"),
              std::string::npos)
        << csv;
    auto* copy = dynamic_cast<TMQTTDevice*>(Device->CloneSelf().release());
    // Takes back ownership of the clone, which was released only to cast it.
    std::unique_ptr<TDevice> own(copy);
    // Empties the clone, so that the tag counted below can only come from the file.
    copy->ClearSettings();
    copy->ImportFrom(dir + "/m1.csv");
    ASSERT_EQ(copy->GetTags().GetCount(), 1u);
    auto* imported = dynamic_cast<TMQTTDeviceTag*>(copy->GetTags().GetItem(0));
    ASSERT_NE(imported, nullptr);
    EXPECT_TRUE(imported->FEnableDefault);
    EXPECT_EQ(imported->FDefaultValue.AsString(), "5");
}

// The whole run: the program's registration, the processing thread and a real broker.
TEST_F(MQTTDeviceTest, TakesValuesFromItsBrokerAndLosesThemWithIt) {
    test::TMosquitto mosq;
    mosq.Start();
    // The port is known once Mosquitto has started, and must be set before the program connects.
    Broker->FPort = mosq.GetPort();
    TMQTTDeviceTag* v = AddTag("V", varInteger, "plant/v");
    v->FEnableDefault = true;
    v->FDefaultValue = TVariant(std::string("5"));
    // V is published to plant/v/state but listens on plant/v, so its own messages do not come back
    // to it as new values.
    v->EditMQTT().FMQTTPublishSuffix = "state";
    v->EditMQTT().FMQTTRetain = true;  // a later subscriber sees what was published
    TMQTTDeviceTag* r = AddTag("R", varInteger, "plant/r");
    r->SetAccessType(TTagAccessType::atWrite);  // clients write it; messages never do
    Bind();
    AppState().StartSequence(false);
    Started = true;

    EXPECT_TRUE(VarSameValue(v->GetValue(), TVariant(5)));
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    // Both are awaited because the device's tag is updated by the processing thread and may lag
    // behind the broker's own state.
    ASSERT_TRUE(WaitFor([&] { return Broker->GetConnected() && Connected(); }));
    EXPECT_EQ(mosq.SubscribeOne("plant/v/state", "%p", 1), "");  // the default is not published

    // R's message is sent before V's, so once V shows 7 it is fair to check that R has not taken
    // the 3.
    ASSERT_TRUE(mosq.PublishText("plant/r", "3"));
    ASSERT_TRUE(mosq.PublishText("plant/v", "7"));
    ASSERT_TRUE(WaitFor([&] { return VarSameValue(v->GetValue(), TVariant(7)); }));
    EXPECT_EQ(v->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(mosq.SubscribeOne("plant/v/state", "%p"), "7");
    EXPECT_FALSE(VarSameValue(r->GetValue(), TVariant(3)));

    mosq.Stop();
    // The loss is noticed some time after the stop, hence the wait. Only the quality changes; the
    // last value, 7, stays readable.
    ASSERT_TRUE(WaitFor([&] { return !Connected() && v->GetQuality() == OPC_QUALITY_NOT_CONNECTED; }));
    EXPECT_TRUE(VarSameValue(v->GetValue(), TVariant(7)));
}

}  // namespace
}  // namespace orvik
