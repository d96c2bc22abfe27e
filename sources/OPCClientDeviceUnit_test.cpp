/*
 * Tests the device's binding, settings and write path against a test connection, with no real OPC
 * server. The first fixture supplies a configuration to load and save; the second derives from it
 * and adds a started connection and a device bound to it. The write tests drive the device by
 * hand: one ProcessQueue call is one step, and CompleteAll plays the server's answer in between.
 * Queue keeps its tasks in Writers, because the device's queue holds plain pointers.
 */
#include "sources/OPCClientDeviceUnit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/OPCWriteSection.h"
#include "foundation/Dispatcher.h"
#include "sources/testing/OPCClientTestKinds.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using test::TTestClientDevice;
using test::TTestServerClient;

class OPCClientDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainDispatcher(&Dispatcher);
        SetConfiguration(&Config);
        Config.Clear();
        Dir = test::MakeTempDir("opcclient");
    }
    void TearDown() override {
        // The global pointers refer to members of this fixture, so they are withdrawn before those
        // members are destroyed.
        SetConfiguration(nullptr);
        SetMainDispatcher(nullptr);
    }
    // Null both for an unknown name and for a device of another class. The configuration keeps
    // ownership.
    TTestClientDevice* Device(const std::string& name) {
        for (TDevice* device : Config.GetDevices())
            if (device->GetName() == name) return dynamic_cast<TTestClientDevice*>(device);
        return nullptr;
    }

    // Declared before Config and so destroyed after it: the kinds stay registered while the
    // configuration's devices go.
    test::TOPCClientKindsScope Kinds;
    TPlainDispatcher Dispatcher;
    TConfiguration Config;
    std::string Dir;
};

// Each entry sets up one case below. D1 asks for PLANT while the server is Plant, D3 names no
// existing server, and D4 differs from its server in the case of Cyrillic letters. The delimiter
// "ab" has two characters, group H has no settings of its own, tag Lost names a missing group, and
// T2 reaches the nested group by its dotted path.
constexpr const char* OPCClientDeviceSampleFile = R"(<root>
<opcdaservers><server name="Plant" host="" desc="d" delim="ab"/></opcdaservers>
<opcuaservers><server name="Котельная" host="opc.tcp://127.0.0.1:1" desc="" delim="/"/></opcuaservers>
<devices>
<device type="opcdaserver" name="D1" opcname="PLANT" updaterate="500" deadband="1.5">
<groups><group name="G" updaterate="250" deadband="0.5"/><group name="H" parent="G"/></groups>
<tags><tag name="T1" type="5" group="G"/><tag name="Lost" type="5" group="Nowhere"/><tag name="T2" type="3" group="G.H"/></tags>
</device>
<device type="opcdaserver" name="D2" opcname="Котельная" updaterate="100"/>
<device type="opcdaserver" name="D3" opcname="Nobody"/>
<device type="opcdaserver" name="D4" opcname="КОТЕЛЬНАЯ"/>
</devices>
</root>)";

TEST_F(OPCClientDeviceTest, LoadBindsByNameAndSaveWritesTheName) {
    const std::string path = Dir + "/a.cfx";
    test::WriteFile(path, OPCClientDeviceSampleFile);
    ASSERT_TRUE(Config.LoadConfig(path));

    TOPCServersList& servers = Config.GetOPCServers();
    ASSERT_EQ(servers.GetCount(), 2u);
    TOPCServerClient* plant = servers.GetServer(0);
    TOPCServerClient* boiler = servers.GetServer(1);
    // The two-character delimiter of the sample is replaced by a dot, and the dot is what gets
    // saved later.
    EXPECT_EQ(plant->GetDelimiter(), ".");
    EXPECT_EQ(plant->FType, TOPCServerClient::OPCDA);
    EXPECT_EQ(boiler->GetDelimiter(), "/");
    EXPECT_EQ(boiler->FType, TOPCServerClient::OPCUA);

    TTestClientDevice* d1 = Device("D1");
    TTestClientDevice* d2 = Device("D2");
    TTestClientDevice* d3 = Device("D3");
    ASSERT_TRUE(d1 && d2 && d3);
    EXPECT_EQ(d1->GetOPCServerID(), plant->GetGuidString());
    EXPECT_EQ(d2->GetOPCServerID(), boiler->GetGuidString());
    // An unknown server name does not fail the load; the device just stays unbound.
    EXPECT_EQ(d3->GetOPCServerID(), "");
    // Only the Latin letters of the name are compared without their case.
    ASSERT_NE(Device("D4"), nullptr);
    EXPECT_EQ(Device("D4")->GetOPCServerID(), "");
    std::string channel;
    d1->GetChannel1Name(channel);
    EXPECT_EQ(channel, "Plant");
    // The string still holds "Plant" from the call before, so this also checks that an unbound
    // device clears it.
    d3->GetChannel1Name(channel);
    EXPECT_EQ(channel, "");
    EXPECT_EQ(Config.GetDevicesByOPCServerClient(plant->GetGuidString())->GetCount(), 1u);

    EXPECT_EQ(d1->FDefUpdateRate, 500u);
    EXPECT_DOUBLE_EQ(d1->FDefDeadband, 1.5);
    EXPECT_EQ(d3->FDefUpdateRate, 0u);  // the reader's default, not a new device's
    const std::unique_ptr<TDevice> fresh = CreateDevice(dtOPCDAServer);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(dynamic_cast<TOPCClientDevice&>(*fresh).FDefUpdateRate, 1000u);

    // The tag of a missing group goes into the default group; groups carry their settings.
    ASSERT_EQ(d1->GetTags().GetCount(), 3u);
    EXPECT_EQ(d1->GetTags().GetItem(0)->GetFullName(), "D1.G.T1");
    EXPECT_EQ(d1->GetTags().GetItem(1)->GetFullName(), "D1.Группа.Lost");
    EXPECT_EQ(d1->GetTags().GetItem(2)->GetFullName(), "D1.G.H.T2");
    auto* g = dynamic_cast<TOPCClientGroup*>(d1->GetGroups().FindGroup("G"));
    auto* h = dynamic_cast<TOPCClientGroup*>(d1->GetGroups().FindGroup("G.H"));
    ASSERT_TRUE(g && h);
    EXPECT_EQ(g->FUpdateRate, 250u);
    EXPECT_DOUBLE_EQ(g->FDeadBand, 0.5);
    // Loading does not inherit: H lies below G with its 250 but has no attribute, so it reads 0. A
    // parent's settings are handed down in CreateGroup.
    EXPECT_EQ(h->FUpdateRate, 0u);
    // New groups take the device's defaults at the top and their parent's below it.
    EXPECT_EQ(dynamic_cast<TOPCClientGroup&>(*d1->CreateGroup(nullptr)).FUpdateRate, 500u);
    EXPECT_EQ(dynamic_cast<TOPCClientGroup&>(*d1->CreateGroup(g)).FUpdateRate, 250u);

    // Saving: the four keys and no identity; devices write the connection's own name; a hidden
    // group's tags stay out.
    h->SetVisible(false);
    plant->SetHost("plant-host");  // the writer leaves empty texts out
    const std::string saved = Dir + "/b.cfx";
    ASSERT_TRUE(Config.SaveConfig(saved));
    TXmlDocument doc;
    LoadXmlText(doc, test::ReadFile(saved));
    const TXmlNode root = doc.document_element();
    const TXmlNode server = root.child("opcdaservers").child("server");
    std::vector<std::string> keys;
    for (const auto& attribute : server.attributes()) keys.emplace_back(attribute.name());
    // The vector comparison checks the order of the attributes as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "desc", "delim"}));
    EXPECT_EQ(GetAttributeValue(server, "delim"), ".");
    std::map<std::string, TXmlNode> devices;
    for (TXmlNode device : root.child("devices").children("device"))
        devices[GetAttributeValue(device, "name")] = device;
    // Loaded as PLANT, saved as the server spells it.
    EXPECT_EQ(GetAttributeValue(devices["D1"], "opcname"), "Plant");
    EXPECT_EQ(GetAttributeValue(devices["D2"], "opcname"), "Котельная");
    // The attribute is absent rather than empty when no connection is bound.
    EXPECT_FALSE(devices["D3"].attribute("opcname"));
    EXPECT_EQ(GetAttributeValue(devices["D1"], "updaterate"), "500");
    std::vector<std::string> tags;
    for (TXmlNode tag : devices["D1"].child("tags").children("tag"))
        tags.push_back(GetAttributeValue(tag, "name"));
    // T2 is missing because its group H was hidden above; Lost stays, as its default group is
    // visible.
    EXPECT_EQ(tags, (std::vector<std::string>{"T1", "Lost"}));
}

// A device bound to a started test connection, with tags A, B, C and one the kind cannot write.
class OPCClientWriteTest : public OPCClientDeviceTest {
protected:
    void SetUp() override {
        OPCClientDeviceTest::SetUp();
        auto server = std::make_unique<TTestServerClient>();
        server->FName = "S";
        // Taken before the move below. The configuration owns the connection from then on, and the
        // pointer stays good while it is listed there.
        Server = server.get();
        Config.GetOPCServers().Add(std::move(server));
        Server->Start();
        auto device = std::unique_ptr<TDevice>(CreateDevice(dtOPCDAServer).release());
        Client = dynamic_cast<TTestClientDevice*>(device.get());
        Client->SetName("C");
        // The device stores just this identity, so the connection has to be in the configuration
        // for FindServer to reach it.
        Client->SetOPCServerID(Server->GetGuidString());
        auto group = Client->CreateGroup(nullptr);
        group->SetName("G");
        TGroup* g = group.get();
        Client->GetGroups().Add(std::move(group));
        for (const char* name : {"A", "B", "C", TTestClientDevice::InvalidTagName}) {
            std::unique_ptr<TTag> tag = Client->CreateTag();
            tag->SetName(name);
            tag->SetGroup(g);
            // The tests address tags by position: 0, 1 and 2 are A, B and C, and 3 is the invalid
            // one. AddTag receives the released pointer, so this list does not own them.
            Tags.push_back(tag.get());
            Client->AddTag(tag.release());
        }
        Config.GetDevices().Add(std::move(device));
        Client->Start(false);
    }
    void TearDown() override {
        // The device stops before its connection, and both stop before the base withdraws the
        // configuration through which the device finds that connection.
        Client->Stop();
        Server->Stop();
        OPCClientDeviceTest::TearDown();
    }
    // A client's task of the given tags, queued as the write paths queue it. Kept until the
    // device has stopped, as a writer keeps it until it is ready.
    TDeviceWriteTask* Queue(std::initializer_list<int> tags) {
        std::unique_ptr<TDeviceWriteTask> task = Client->CreateWriteTask(nullptr);
        std::uint32_t index = 0;
        // Operation indexes count from 0 whatever the tags are: Queue({0, 1, 3}) gives 0, 1 and 2,
        // so the invalid tag's result is number 2.
        for (int i : tags) task->AddTag(Tags[static_cast<std::size_t>(i)], index++);
        // The device's queue is changed under this section, as in the device's own step. It is
        // released on return, before a test calls ProcessQueue.
        TOPCWriteSectionGuard section;
        Client->AddWriteTask(task.get());
        Writers.push_back(std::move(task));
        return Writers.back().get();
    }
    // Casting to a reference throws for a task of another class, so a wrong kind fails the test
    // instead of giving a state.
    static TOPCTaskState State(TDeviceWriteTask* task) {
        return dynamic_cast<TOPCWriteTask&>(*task).GetTaskState();
    }
    // True for a task without results, so it proves something just for tasks that were given tags.
    static bool AllResults(const TDeviceWriteTask& task, HRESULT result) {
        for (std::size_t i = 0; i < task.GetResultsCount(); ++i)
            if (task.GetWriteTask(i).Error != result) return false;
        return true;
    }
    std::size_t Operations() {
        // The count is read under the connection's lock, which is released again on return.
        auto guard = Server->Lock();
        return Server->GetWriteOperationsCount();
    }

    std::vector<std::unique_ptr<TDeviceWriteTask>> Writers;
    TTestServerClient* Server = nullptr;
    TTestClientDevice* Client = nullptr;
    std::vector<TTag*> Tags;
};

TEST_F(OPCClientWriteTest, ClientTaskTravelsToTheConnectionAndBack) {
    Server->FConnected = true;
    auto task = Queue({0, 1, 3});
    Client->ProcessQueue();
    EXPECT_TRUE(Client->GetConnectedTag()->GetValue().AsBool());
    EXPECT_EQ(State(task), otsInProcess);
    EXPECT_TRUE(Client->IsActiveWriteBlocks());
    EXPECT_EQ(Operations(), 1u);
    EXPECT_EQ(task->GetTags().GetCount(), 2u);  // the invalid tag never reaches the connection
    // A second step finds the task in process and must leave it alone, neither sending it again
    // nor completing it.
    Client->ProcessQueue();
    EXPECT_FALSE(task->GetReady());  // still waiting for the server

    Server->CompleteAll(HR_S_OK);
    EXPECT_FALSE(task->GetReady());  // the device completes it at its step
    Client->ProcessQueue();
    ASSERT_TRUE(task->GetReady());
    EXPECT_EQ(Client->GetWriteTasksCount(), 0u);
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(task->GetWriteTask(1).Error, HR_S_OK);
    // The invalid tag was dropped from the tag list, but its result slot remains and carries the
    // failure.
    EXPECT_EQ(task->GetWriteTask(2).Error, HR_E_FAIL);
}

TEST_F(OPCClientWriteTest, TasksThatCannotBeWrittenCompleteAtOnce) {
    Server->FConnected = true;
    // Only a tag the kind cannot write: done in the same pass, never sent.
    auto invalid = Queue({3});
    Client->ProcessQueue();
    // One step is enough, since the task is completed inside the same pass once its last tag is
    // dropped.
    ASSERT_TRUE(invalid->GetReady());
    EXPECT_TRUE(AllResults(*invalid, HR_E_FAIL));
    EXPECT_EQ(Server->FPrepared, 0);

    // Refused by the connection: failed there, completed at the next step.
    Server->FMode = TTestServerClient::TMode::Refuse;
    auto refused = Queue({0});
    Client->ProcessQueue();
    EXPECT_EQ(State(refused), otsFinished);
    Client->ProcessQueue();
    ASSERT_TRUE(refused->GetReady());
    EXPECT_TRUE(AllResults(*refused, HR_E_FAIL));
}

TEST_F(OPCClientWriteTest, HandWriteBecomesOneOwnTaskFreedAfterItIsReady) {
    Server->FConnected = true;
    // Added out of order on purpose, to show that the packed task keeps the order of adding.
    for (int i : {2, 0, 1}) Client->AddWriteTag(Tags[static_cast<std::size_t>(i)]);
    Client->ProcessQueue();
    EXPECT_EQ(Client->GetManualTasksCount(), 1u);
    ASSERT_EQ(Client->GetWriteTasksCount(), 1u);
    TDeviceWriteTask* task = Client->GetFirstWriteTask();
    ASSERT_EQ(task->GetResultsCount(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(task->GetWriteTask(i).OperationIndex, i);
        // The expected order spelled out: i = 0 is Tags[2], i = 1 is Tags[0] and i = 2 is Tags[1],
        // that is C, A, B.
        EXPECT_EQ(task->GetWriteTask(i).Tag, Tags[i == 0 ? 2 : i - 1]);
    }
    // Packing empties the list; otherwise the next step would pack the same tags into another
    // task.
    EXPECT_TRUE(Client->GetWriteTags().GetIsEmpty());
    EXPECT_EQ(Operations(), 1u);
    Server->CompleteAll();
    // The local task pointer is dead after this step and must not be used below.
    Client->ProcessQueue();  // the sanitizer checks that it is freed only after it is ready
    EXPECT_EQ(Client->GetManualTasksCount(), 0u);
    EXPECT_EQ(Client->GetWriteTasksCount(), 0u);
}

TEST_F(OPCClientWriteTest, LostOrMissingConnectionFailsEveryTask) {
    Server->FConnected = true;
    auto pending = Queue({0, 1});
    Client->ProcessQueue();
    ASSERT_EQ(State(pending), otsInProcess);
    Server->FConnected = false;
    // One task is already with the connection and this one has not been handed over, so the step
    // below has to fail both kinds.
    auto fresh = Queue({2});
    Client->ProcessQueue();
    EXPECT_FALSE(Client->GetConnectedTag()->GetValue().AsBool());
    for (TDeviceWriteTask* task : {pending, fresh}) {
        ASSERT_TRUE(task->GetReady());
        EXPECT_TRUE(AllResults(*task, HR_E_FAIL));
    }
    EXPECT_EQ(Operations(), 0u);
    EXPECT_FALSE(Server->FReadyBeforeFinish);  // the operations went before the tasks were released

    // Unbound: the same.
    Client->SetOPCServerID("");
    auto unbound = Queue({0});
    Client->ProcessQueue();
    ASSERT_TRUE(unbound->GetReady());
    EXPECT_TRUE(AllResults(*unbound, HR_E_FAIL));
}

TEST_F(OPCClientWriteTest, BusyConnectionLockDefersTheHandOver) {
    Server->FConnected = true;
    auto task = Queue({0});
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread holder([&] {
        auto guard = Server->Lock();
        std::unique_lock l(lock);
        held = true;
        changed.notify_all();
        // Waiting gives up the local mutex but not the connection's lock, which this thread keeps
        // until release is set.
        changed.wait(l, [&] { return release; });
    });
    {
        std::unique_lock l(lock);
        // Without this wait the step below could run before the other thread has the lock, and the
        // task would be handed over.
        changed.wait(l, [&] { return held; });
    }
    // release is set further down on this same thread, so a step that waited for the lock would
    // hang the test here.
    Client->ProcessQueue();  // returns at once instead of waiting for the lock
    EXPECT_EQ(State(task), otsNone);
    EXPECT_EQ(Server->FPrepared, 0);
    {
        std::lock_guard l(lock);
        release = true;
    }
    changed.notify_all();
    // The other thread's guard is gone once it is joined, so the next step can take the
    // connection's lock.
    holder.join();
    Client->ProcessQueue();
    EXPECT_EQ(State(task), otsInProcess);
    // Exactly 1: the deferred step prepared nothing, and the retry sent the task once.
    EXPECT_EQ(Server->FPrepared, 1);
}

}  // namespace
}  // namespace orvik
