// The item server over the running configuration: a Modbus device "Dev1" against a libmodbus slave
// on 127.0.0.1 (holding registers 0..9 = 1..10), its tags as items, the write road to the slave, and
// the run that the first and the last OPC DA client start and end.
#include "servers/OpcDaServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "com/ComClasses.h"
#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TasksPoolHooks.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/Dispatcher.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/ThreadUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Runs the OPC DA item server in one process with a real configuration and checks values, error
// codes, log lines and run state. The fixture builds a channel, a device and three tags. A test
// then either calls StartRun, after which the slave is polled and writes are served, or
// BuildTagList, which gives handles but leaves write tasks lying. One of the two has to come
// before Handle or Write, because a handle is a position in the global tag list. Hooks, settings,
// the client count and the current configuration belong to the whole process, so the fixture sets
// them for each test and puts back the hooks and the wait limit afterwards.
constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001u);
constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004u);
constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007u);

// Gives a condition up to 15 s, tried in 10 ms steps. Callers have to assert the result, since
// running out of time is reported only by the returned value.
bool OpcDaServerWaitFor(const std::function<bool()>& done) {
    return test::WaitUntil(done, 15s, 10ms);
}

// The code an OPC error carries, 0 when the call raised none.
template <typename F>
HRESULT CodeOf(F&& call) {
    // Only EOpcError is turned into a code; an exception of another type passes through and fails
    // the test instead of looking like a wrong code.
    try {
        call();
    } catch (const EOpcError& e) {
        return e.ErrorCode();
    }
    return S_OK;
}

// A client that records what the server does to it. With the default empty name the connect is
// logged without a name part, which the tests on exact log lines depend on.
class TTestClient : public TOpcClientBase {
public:
    explicit TTestClient(std::string name = {}) : FName(std::move(name)) {}
    std::string GetClientName() const override { return FName; }
    bool ShutdownRequest(const std::string&) override { return false; }
    // Only records the call and its thread. It does not report back through OnClientDisconnect, so
    // a test makes that second step itself and can check the client count between the two.
    void ForceDisconnect() override {
        ++Disconnects;
        DisconnectThread = std::this_thread::get_id();
    }
    int Disconnects = 0;
    std::thread::id DisconnectThread;

private:
    std::string FName;
};

// A group that leads the server to its client: GroupCallbackError is given the group alone. It
// keeps a reference, so the client must outlive it, and several groups may share one client.
class TTestGroup : public TOpcGroupBase {
public:
    explicit TTestGroup(TOpcClientBase& client) : FClient(client) {}
    std::string GetGroupName() const override { return "G1"; }
    TOpcClientBase* GetClient() const override { return &FClient; }

private:
    TOpcClientBase& FClient;
};

// An item known by its ID alone, so a test can also hand the server an ID that no tag has.
class TTestGroupItem : public TOpcGroupItemBase {
public:
    explicit TTestGroupItem(std::string id) : FId(std::move(id)) {}
    std::string GetItemID() const override { return FId; }

private:
    std::string FId;
};

// The configuration owns the channel, devices and tags; the fixture's raw pointers to them hold
// from SetUp until TearDown clears it.
class OpcDaServer : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        // The three hook sets are copied before the two Register calls below change them, so
        // TearDown can restore what was there before the test.
        FSavedRun = RunHooks();
        FSavedPool = TasksPoolHooks();
        FSavedProcessing = ProcessingHooks();
        RegisterModbusTasksPool();
        RegisterOpcDaRunHooks();
        SetOPCClientsCount(0);
        SetIsService(false);
        // Shortened so that a write to a device nobody serves gives up after 300 ms; several tests
        // wait this limit out on purpose.
        SetOpcWriteWaitLimit(300ms);
        Config.Clear();
        Config.GetOPCUAServers().Clear();
        SetConfiguration(&Config);

        Slave.Start();
        // Register i holds i + 1, so T0 at address 0 reads 1 and a value read can be told from an
        // untouched zero.
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("K1");
        channel->SetHost("127.0.0.1");
        channel->SetPort(Slave.GetPort());
        channel->SetTimeout(1000);
        // The raw pointer is taken before the move, which leaves the local unique_ptr empty.
        Channel = channel.get();
        Config.GetChannels().Add(std::move(channel));
        Dev1 = AddDevice("Dev1");
        // One writable tag, one read-only tag and one Byte tag: the access rights and the presence
        // of an EU range differ between them.
        T0 = AddTag(*Dev1, "T0", 0, varSmallint, TTagAccessType::atFull);
        T1 = AddTag(*Dev1, "T1", 1, varSmallint, TTagAccessType::atRead);
        B = AddTag(*Dev1, "B", 2, varByte, TTagAccessType::atFull);
    }
    void TearDown() override {
        // The stop comes before anything is taken apart, because a run works on the channel,
        // devices and tags that Config.Clear destroys.
        if (AppState().GetRunning())
            StopRun();
        else
            AppState().StopSequence();
        Config.Clear();
        SetConfiguration(nullptr);
        RunHooks() = FSavedRun;
        TasksPoolHooks() = FSavedPool;
        ProcessingHooks() = FSavedProcessing;
        SetOpcWriteWaitLimit(OpcWriteWaitLimit);
        SetOPCClientsCount(0);
        SetIsService(false);
        RemoveLogsConsumer(Capture);
        StopLogs();
    }

    // Makes a device on the shared channel with the single group "G", so its tags are named like
    // "Dev1.G.T0". The new device goes to the end of the device list, which decides where its tags
    // stand in the global list and so their handles.
    TModbusDevice* AddDevice(const std::string& name) {
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(name);
        device->SetChannel(0, Channel);
        device->FDefPeriod = {100, 100};
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        device->GetGroups().Add(std::move(group));
        TModbusDevice* raw = device.get();
        Config.GetDevices().Add(std::move(device));
        return raw;
    }
    // The device must already have the group "G" and be in the configuration, since the full names
    // are refreshed through the configuration's device list. Reads and writes use the same
    // register.
    TModbusRegister* AddTag(TModbusDevice& device, const std::string& name, std::uint16_t address,
                            TVarType type, TTagAccessType access) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(name);
        tag->SetVarType(type);
        tag->SetAccessType(access);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        TModbusRegister* raw = tag.get();
        // The device takes over the tag here; the raw pointer returned below is only for looking
        // at it.
        device.AddTag(tag.release());
        Config.GetDevices().UpdateTagsNames();
        return raw;
    }
    // The global tag list as a run builds it, but nothing serves the devices.
    void BuildTagList() {
        Config.GetDevices().UpdateTagsNames();
        Config.GetDevices().UpdateGlobalTagsList();
    }
    // The handle is the tag's current position in the global list, so it has to be asked for again
    // after the list is rebuilt. HandlesAndTheTreeLastOneRunAndAreFoundAgainByID shows the same
    // tag getting another one.
    std::int32_t Handle(TTag* tag) {
        return static_cast<std::int32_t>(Config.GetTagsList().IndexOfObject(tag));
    }
    // Writes one value to all the tags in a single call. The errors are reset to S_OK first, so a
    // code left by an earlier call cannot pass for a result of this one.
    HRESULT Write(const std::vector<TTag*>& tags, std::vector<HRESULT>& errors, std::int16_t value = 42) {
        std::vector<std::int32_t> handles;
        for (TTag* tag : tags) handles.push_back(Handle(tag));
        std::vector<TVariant> values(tags.size(), TVariant(value));
        errors.assign(tags.size(), S_OK);
        return Server.SetItemsValues(handles, values, errors, nullptr);
    }
    // What a device that let its tasks lie does at its stop: results and ready flags, late.
    void FinishLate() {
        for (std::size_t i = 0; i < Config.GetDevices().GetCount(); ++i)
            Config.GetDevices().GetDevice(i)->RemoveWriteTasks();
    }

    const std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    TConfiguration Config;
    // Declared after Slave and Config, so it is destroyed before them.
    OrvikServer Server;
    TEthernetChannel* Channel = nullptr;  // owned by the configuration
    TModbusDevice* Dev1 = nullptr;        // owned by the configuration
    TModbusRegister *T0 = nullptr, *T1 = nullptr, *B = nullptr;

private:
    TRunHooks FSavedRun;
    TTasksPoolHooks FSavedPool;
    TProcessingHooks FSavedProcessing;
};

TEST_F(OpcDaServer, ItemsAreTheRunsTagsByFullNameWithTheirValueAndInformation) {
    ASSERT_TRUE(StartRun(true));
    // Before the first successful poll there is no value to compare, so the test waits for good
    // quality first.
    ASSERT_TRUE(OpcDaServerWaitFor([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }));

    const std::int32_t h = Server.GetItemHandle("Dev1.G.T0");
    EXPECT_EQ(h, Handle(T0));
    TVariant value;
    std::uint16_t quality = 0;
    Server.GetItemValue(h, value, quality);
    EXPECT_EQ(value.AsInt64(), 1);
    // 192 is 0xC0, the OPC DA code for good quality, written as a number to pin what a client
    // receives.
    EXPECT_EQ(quality, 192);
    EXPECT_NO_THROW(Server.CheckItemID("Dev1.G.T1"));
    EXPECT_EQ(CodeOf([&] { Server.GetItemValue(-1, value, quality); }), OPC_E_INVALIDHANDLE);

    // Unknown IDs: the handle and the check say "unknown", the extended information "invalid".
    std::string path, description;
    IEUInfoPtr eu;
    TVarType type = varEmpty;
    TAccessRights rights;
    EXPECT_EQ(CodeOf([&] { Server.GetItemHandle("Dev1.G.X"); }), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(CodeOf([&] { Server.CheckItemID("Dev1.G.X"); }), OPC_E_UNKNOWNITEMID);
    // The same unknown ID gives 0xC0040008 here, not the 0xC0040007 of the two calls above.
    EXPECT_EQ(CodeOf([&] { Server.GetExtendedItemInfo("Dev1.G.X", path, eu, type, description, rights); }),
              static_cast<HRESULT>(0xC0040008u));
    EXPECT_TRUE(Capture->Has("GetItemHandle OPC_E_UNKNOWNITEMID - Dev1.G.X"));
    EXPECT_TRUE(Capture->Has("CheckItemID OPC_E_UNKNOWNITEMID - Dev1.G.X"));
    EXPECT_TRUE(Capture->Has("GetExtendedItemInfo OPC_E_INVALIDITEMID - Dev1.G.X"));

    // Set while the run is going: the information is read from the tag at the call, not from a
    // copy made at the start.
    T0->SetDescription("счётчик");
    EXPECT_EQ(Server.GetExtendedItemInfo("Dev1.G.T0", path, eu, type, description, rights), h);
    ASSERT_NE(eu, nullptr);
    auto* limits = dynamic_cast<TAnalogLimits*>(eu.get());
    ASSERT_NE(limits, nullptr);
    // Both start at -1, so the zeros below prove that GetLimits wrote them.
    double low = -1, high = -1;
    limits->GetLimits(low, high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 0.0);
    EXPECT_EQ(type, varSmallint);
    EXPECT_EQ(description, "счётчик");
    // Bit 1 is read and bit 2 is write, so full access gives 1 + 2 = 3 and the read-only T1 below
    // gives 1.
    EXPECT_EQ(rights.Mask, 3u);
    Server.GetExtendedItemInfo("Dev1.G.T1", path, eu, type, description, rights);
    EXPECT_EQ(rights.Mask, 1u);  // read only
    Server.GetExtendedItemInfo("Dev1.G.B", path, eu, type, description, rights);
    EXPECT_EQ(eu, nullptr);  // a Byte has no EU range
}

TEST_F(OpcDaServer, AWriteReachesTheSlaveAndIsLoggedUnlessWriteInfoIsOff) {
    ASSERT_TRUE(StartRun(true));
    ASSERT_TRUE(OpcDaServerWaitFor([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }));
    std::vector<HRESULT> errors;
    // The call returns only once the write has been carried out, so the slave's register can be
    // checked straight away without waiting.
    EXPECT_EQ(Write({T0}, errors, 42), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(Slave.GetRegister(0), 42);
    EXPECT_TRUE(Capture->Has("Запись значения 42 в тег Dev1.G.T0, источник OPC DA"));

    AppSettings().DisableWriteInfo = true;
    EXPECT_EQ(Write({T0}, errors, 43), S_OK);
    EXPECT_EQ(Slave.GetRegister(0), 43);
    // Only the log line is switched off: the check above shows that 43 still reached the slave.
    EXPECT_EQ(Capture->Count("Запись значения 43"), 0u);

    // A system tag takes its write value at once: no task is waited for.
    TTag* system = Dev1->GetSystemTags().GetItem(0);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(Write({system}, errors, 0), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 0u);
}

TEST_F(OpcDaServer, WriteTasksFollowRunsOfOneDeviceAndOneTagPerTask) {
    TModbusDevice* dev2 = AddDevice("Dev2");
    TTag* u0 = AddTag(*dev2, "U0", 0, varSmallint, TTagAccessType::atFull);
    BuildTagList();
    std::vector<HRESULT> errors;
    // Nothing serves: each call gives up after the shortened limit.
    EXPECT_EQ(Write({T0, u0, T1}, errors), S_FALSE);  // A, B, A
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 2u);
    EXPECT_EQ(dev2->GetWriteTasksCount(), 1u);
    EXPECT_EQ(errors, (std::vector<HRESULT>(3, E_FAIL)));
    EXPECT_EQ(Write({T0, T0}, errors), S_FALSE);  // the same tag twice: a second task
    // Giving up does not take a task off its device: the two from the call before are still there,
    // and two more make 4.
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 4u);

    // A handle of -1 keeps the caller's error; one past the list is invalid.
    std::vector<std::int32_t> handles{-1, static_cast<std::int32_t>(Config.GetTagsList().GetCount())};
    std::vector<TVariant> values(2, TVariant(std::int16_t(1)));
    // The first entry arrives with an error already set and must keep it; the second arrives as
    // S_OK and must be changed by the call.
    errors = {OPC_E_BADTYPE, S_OK};
    EXPECT_EQ(Server.SetItemsValues(handles, values, errors, nullptr), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_BADTYPE, OPC_E_INVALIDHANDLE}));
    // Ends the tasks still queued while the devices and tags they refer to exist.
    FinishLate();
}

TEST_F(OpcDaServer, A32ndPendingTaskIsTheLastOneADeviceTakes) {
    BuildTagList();
    // The test owns these tasks and the device is given plain pointers, so the vector has to live
    // until FinishLate has emptied the queue.
    std::vector<std::unique_ptr<TDeviceWriteTask>> pending;
    {
        // The device's task list is filled inside the write section. The block closes it before
        // Write is called.
        TOPCWriteSectionGuard section;
        for (int i = 0; i < 31; ++i) {
            pending.push_back(Dev1->CreateWriteTask(nullptr));
            Dev1->AddWriteTask(pending.back().get());
        }
    }
    std::vector<HRESULT> errors;
    // With 31 tasks waiting, T0 takes the 32nd place and T1 and B find the queue full.
    EXPECT_EQ(Write({T0, T1, B}, errors), S_FALSE);
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 32u);
    // T0 was queued and fails when the limit runs out, while the other two are refused at
    // queueing, each with its own log line. That is why the line is counted twice below.
    EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, OPC_E_WRITEQUERY, OPC_E_WRITEQUERY}));
    EXPECT_EQ(
        Capture->CountLine("Превышено максимальное количество запросов на присвоение в устройстве \"Dev1\""),
        2u);
    FinishLate();
}

TEST_F(OpcDaServer, AWriteNobodyServesEndsAtTheLimitAndTheDeviceMayFinishItLater) {
    BuildTagList();
    std::vector<HRESULT> errors;
    std::atomic<bool> cancel{false};
    {
        // An asynchronous write's request, gone once the call has returned.
        auto request = std::make_unique<std::atomic<bool>>(false);
        std::vector<std::int32_t> handles{Handle(T0)};
        std::vector<TVariant> values{TVariant(std::int16_t(5))};
        errors.assign(1, S_OK);
        // The request is destroyed at the end of this block while the task is still queued, so
        // whatever finishes the task later must not reach for it.
        EXPECT_EQ(Server.SetItemsValues(handles, values, errors, request.get()), S_FALSE);
    }
    // This is E_FAIL, spelled as the number a client gets.
    EXPECT_EQ(errors[0], static_cast<HRESULT>(0x80004005u));
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 1u);  // still queued, canceled
    // The cancel mark tells the device that nobody waits for the result any more; the task itself
    // stays until the device removes it.
    ASSERT_TRUE(Dev1->GetFirstWriteTask()->GetCanceled());
    FinishLate();  // under the sanitizers: touches only what is still alive
    EXPECT_EQ(Dev1->GetWriteTasksCount(), 0u);
}

TEST_F(OpcDaServer, TheFirstClientStartsTheRunAndTheLastEndsIt) {
    TTestClient first, second("Клиент 2");
    Server.OnClientConnect(first);
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_EQ(OPCClientsCount(), 1);
    const auto lines = Capture->Lines();
    // The second search begins at the connect line, so it proves the order: the connect is logged
    // before the start of the run, not merely somewhere in the log.
    const auto connect = std::find(lines.begin(), lines.end(), "Подключение OPC клиента");
    ASSERT_NE(connect, lines.end());
    EXPECT_NE(std::find(connect, lines.end(), "Запуск опроса устройств"), lines.end());

    Server.OnClientConnect(second);
    // Still one start line after two connects: the second client joins the run that is going.
    EXPECT_EQ(Capture->CountLine("Запуск опроса устройств"), 1u);
    EXPECT_TRUE(Capture->Has("Подключение OPC клиента: Клиент 2"));
    EXPECT_EQ(OPCClientsCount(), 2);

    // The count goes from 2 to 1, which leaves the run alone; the next disconnect brings it to 0
    // and ends it.
    Server.OnClientDisconnect(first);
    EXPECT_TRUE(AppState().GetRunning());
    Server.OnClientDisconnect(second);
    EXPECT_EQ(OPCClientsCount(), 0);
    EXPECT_FALSE(AppState().GetRunning());
    EXPECT_TRUE(Capture->Has("Опрос устройств завершен, переход в режим редактирования."));
    EXPECT_TRUE(Capture->Has("Отключение OPC клиента: Клиент 2"));
    Server.OnClientDisconnect(first);  // never below zero
    EXPECT_EQ(OPCClientsCount(), 0);
}

TEST_F(OpcDaServer, ARunStartedByHandOutlivesItsClients) {
    // The run is already going when the client comes, so the connect starts nothing, and the
    // client count falling back to 0 must not stop it either.
    ASSERT_TRUE(StartRun(true));
    TTestClient client;
    Server.OnClientConnect(client);
    Server.OnClientDisconnect(client);
    EXPECT_TRUE(AppState().GetRunning());
    EXPECT_EQ(Capture->CountLine("Запуск опроса устройств"), 1u);
    EXPECT_FALSE(Capture->Has("Опрос устройств завершен, переход в режим редактирования."));
}

TEST_F(OpcDaServer, AFailedCallbackAndTheClientsDisconnectCountOnce) {
    TTestClient first, second;
    Server.OnClientConnect(first);
    Server.OnClientConnect(second);
    // Both groups belong to the first client, so two failed callbacks must take one client off the
    // count, not two.
    TTestGroup g1(first), g2(first);
    TPlainDispatcher loop;
    // With a main dispatcher set, the forced disconnect is queued for this thread. Nothing in the
    // queue runs until ProcessPending below.
    SetMainDispatcher(&loop);
    std::thread callback([&] {
        Server.GroupCallbackError(Exception("gone"), g1, false);
        Server.GroupCallbackError(Exception("gone"), g2, true);  // another group of the same client
    });
    callback.join();
    // The count falls from 2 to 1 as soon as the callback fails, before the client has been
    // disconnected.
    EXPECT_EQ(OPCClientsCount(), 1);
    EXPECT_EQ(Capture->CountLine("Сбой при callback вызове, отключение от OPC клиента"), 2u);
    EXPECT_EQ(first.Disconnects, 0);  // posted, not run on the callback thread
    loop.ProcessPending();
    // The dispatcher is a local object, so the global pointer to it is cleared before it goes out
    // of scope.
    SetMainDispatcher(nullptr);
    // Two errors were logged, yet the client is disconnected once, and on the thread that pumped
    // the loop.
    EXPECT_EQ(first.Disconnects, 1);
    EXPECT_EQ(first.DisconnectThread, std::this_thread::get_id());

    Server.OnClientDisconnect(first);  // the disconnect the forced one brings
    // The client was already taken off when its callback failed; counting it again would give 0
    // and end the second client's run.
    EXPECT_EQ(OPCClientsCount(), 1);
    EXPECT_TRUE(AppState().GetRunning());  // the second client still has its run
    Server.OnClientDisconnect(second);
    EXPECT_FALSE(AppState().GetRunning());
}

TEST_F(OpcDaServer, TheServiceOnlyCounts) {
    // As a service the program keeps the client count but ties no run to it: neither the first
    // connect nor the last disconnect touches the run.
    SetIsService(true);
    TTestClient client;
    Server.OnClientConnect(client);
    EXPECT_EQ(OPCClientsCount(), 1);
    EXPECT_FALSE(AppState().GetRunning());
    Server.OnClientDisconnect(client);
    EXPECT_EQ(OPCClientsCount(), 0);
    EXPECT_FALSE(Capture->Has("Запуск опроса устройств"));
}

TEST_F(OpcDaServer, GroupAndItemEventsAreLoggedAndItemsCountOnTheirDevice) {
    BuildTagList();
    TTestClient client("C");
    TTestGroup group(client);
    TTestGroupItem item("Dev1.G.T0"), unknown("Dev1.G.X");
    Server.OnClientSetName(client);
    Server.OnAddGroup(group);
    Server.OnAddItem(item);
    // An ID without a tag is logged like any other and raises nothing.
    Server.OnAddItem(unknown);
    Server.OnRemoveItem(item);
    Server.OnRemoveGroup(group);
    for (const char* line :
         {"Имя OPC клиента: C", "Добавление OPC группы: G1", "Добавление OPC тега: Dev1.G.T0",
          "Добавление OPC тега: Dev1.G.X", "Удаление OPC тега: Dev1.G.T0", "Удаление OPC группы: G1"})
        EXPECT_TRUE(Capture->Has(line)) << line;
    EXPECT_TRUE(Server.GetServerOption(4));  // hierarchical browsing
    // A tag with this flag set refuses a subscription by returning false, whereas a bad handle,
    // below, raises an error.
    T1->FUpdateWithoutChanges = true;
    EXPECT_FALSE(Server.SubscribeToItem(Handle(T1), [](const TVariant&, std::uint16_t, std::uint64_t) {}));
    EXPECT_TRUE(Server.SubscribeToItem(Handle(T0), [](const TVariant&, std::uint16_t, std::uint64_t) {}));
    Server.UnsubscribeToItem(Handle(T0));
    EXPECT_EQ(CodeOf([&] { Server.SubscribeToItem(-1, {}); }), OPC_E_INVALIDHANDLE);
}

TEST_F(OpcDaServer, HandlesAndTheTreeLastOneRunAndAreFoundAgainByID) {
    ASSERT_TRUE(StartRun(true));
    // The generation lets a holder of handles notice that they are out of date: it changes both
    // when the run stops and when the next one builds its list.
    const std::uint32_t firstRun = Server.GetHandlesGeneration();
    const std::int32_t oldHandle = Server.GetItemHandle("Dev1.G.T0");
    EXPECT_NE(Server.RootNode().Find("Dev1.G.T0"), nullptr);
    StopRun();
    EXPECT_NE(Server.GetHandlesGeneration(), firstRun);
    // Stopping empties the global tag list, so even a name that is still configured is unknown
    // until the next run.
    EXPECT_EQ(CodeOf([&] { Server.GetItemHandle("Dev1.G.T0"); }), OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(Server.RootNode().Find("Dev1.G.T0"), nullptr);  // the tree follows the empty list

    // The next run puts another tag at T0's old place: the old handle would name it.
    TModbusDevice* dev0 = AddDevice("Dev0");
    // The new device was added last; the swap puts it ahead of Dev1, so its tag "A" comes before
    // T0 in the next list and T0's handle moves.
    Config.GetDevices().Exchange(static_cast<std::size_t>(Config.GetDevices().IndexOf(Dev1)),
                                 static_cast<std::size_t>(Config.GetDevices().IndexOf(dev0)));
    AddTag(*dev0, "A", 3, varSmallint, TTagAccessType::atFull);
    const std::uint32_t stopped = Server.GetHandlesGeneration();
    ASSERT_TRUE(StartRun(true));
    EXPECT_NE(Server.GetHandlesGeneration(), stopped);
    // The ID is what lasts between runs: looked up again it leads to the same tag under its new
    // handle.
    EXPECT_EQ(Server.GetItemHandle("Dev1.G.T0"), Handle(T0));
    EXPECT_NE(Handle(T0), oldHandle);
    EXPECT_NE(Server.RootNode().Find("Dev0.G.A"), nullptr);
}

TEST_F(OpcDaServer, ANameThatCannotBePlacedIsLeftOutAndLogged) {
    BuildTagList();
    // T0 is already an item, and an item cannot also be a branch with something below it, so this
    // name has no place in the tree.
    T1->SetFullName("Dev1.G.T0.X");  // below an item
    Config.GetTagsList().UpdateTagsFullNames();
    TItemIdList root;
    Server.ListItemIDs(root);
    EXPECT_NE(root.Find("Dev1.G.T0"), nullptr);
    EXPECT_NE(root.Find("Dev1.G.B"), nullptr);
    EXPECT_EQ(root.Find("Dev1.G.T0.X"), nullptr);
    // The bad name costs one log line, and the tags around it are still listed.
    const auto logged = Capture->Find("Ошибка формирования OPC пространства: ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].Text.find("(Dev1.G.T0.X)"), std::string::npos);
    // The description is the tag's name when it has none.
    auto* b = dynamic_cast<TNamespaceItem*>(root.Find("Dev1.G.B"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Description(), "B");
}

TEST_F(OpcDaServer, AWriteAfterTheRunsProcessingEndedIsRefusedAtOnce) {
    // Left to wait, it would wait its whole minute and stay queued on the device.
    SetOpcWriteWaitLimit(OpcWriteWaitLimit);
    ASSERT_TRUE(StartRun(true));
    ASSERT_TRUE(OpcDaServerWaitFor([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }));
    std::vector<HRESULT> errors;
    HRESULT result = S_OK;
    // Neither this 99 nor the S_OK above is an expected result, so the checks below also prove
    // that the hook ran.
    std::size_t queued = 99;
    // As a remote connection's write to our own server while the connections stop.
    ProcessingHooks().OPCClientsStop = [&] {
        result = Write({T0}, errors, 7);
        queued = Dev1->GetWriteTasksCount();
    };
    StopRun();
    EXPECT_EQ(result, S_FALSE);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], E_FAIL);
    EXPECT_EQ(queued, 0u);
    EXPECT_NE(Slave.GetRegister(0), 7);
    EXPECT_FALSE(Capture->Has("Запись значения 7 в тег Dev1.G.T0, источник OPC DA"));
}

// Our own client (a remote connection to this server) leaves while the connections stop, on the
// main thread where the server's objects live: with the stop on the main thread (the run's stop, or
// the bare stop sequence), and with the stop on another thread holding the start/stop lock. Neither
// waits for the other or stops the run again.
TEST_F(OpcDaServer, OurOwnClientLeavingDuringAStopStartsNoSecondStop) {
    // The three ways a stop can meet the leaving client; each round of the loop starts a fresh run
    // and ends it one of these ways.
    enum class TStop { RunOnMainThread, SequenceOnMainThread, RunOnAnotherThread };
    for (const TStop stop :
         {TStop::RunOnMainThread, TStop::SequenceOnMainThread, TStop::RunOnAnotherThread}) {
        SCOPED_TRACE(static_cast<int>(stop));
        TTestClient own("Orvik (self)"), other("other");
        TPlainDispatcher loop;
        SetMainDispatcher(&loop);
        Server.OnClientConnect(other);  // starts the run, as a client's and not by hand
        Server.OnClientConnect(own);
        ASSERT_TRUE(AppState().GetRunning());
        // The count goes from 2 to 1, so the run must still be there for the stop below.
        Server.OnClientDisconnect(other);  // our own client still counts
        ASSERT_TRUE(AppState().GetRunning());
        // Shared with the posted call, so the event still exists if that call runs after the hook
        // has given up waiting.
        auto left = std::make_shared<TEvent>();
        std::atomic<bool> leftInTime{false};
        // The hook runs on the stopping thread and waits there for a disconnect that must run on
        // the main thread. When the main thread is the one stopping, the wait itself has to let
        // posted calls through; otherwise it lasts the full 30 s and leftInTime stays false.
        ProcessingHooks().OPCClientsStop = [&, left] {
            loop.Post([&, left] {
                Server.OnClientDisconnect(own);
                left->SetEvent();
            });
            leftInTime = left->WaitFor(30s);
        };
        // The log gathers lines over all three rounds, so each round compares with the count at
        // its own start.
        const std::size_t stopsBefore = Capture->CountLine("Останов опроса устройств");
        if (stop == TStop::RunOnMainThread) {
            StopRun();
        } else if (stop == TStop::SequenceOnMainThread) {
            AppState().StopSequence();
            EXPECT_TRUE(AppState().GetRunning());  // only the run's stop marks it stopped
            AppState().SetRunning(false);
        } else {
            std::atomic<bool> stopped{false};
            std::thread stopper([&] {
                StopRun();
                stopped = true;
            });
            // The main thread has to keep pumping while the other one stops, or the posted
            // disconnect would never run. The 60 s leave room for the hook's own 30 s wait.
            EXPECT_TRUE(loop.WaitPumping([&] { return stopped.load(); }, 60s));
            stopper.join();
        }
        loop.ProcessPending();
        SetMainDispatcher(nullptr);
        // The hook refers to locals of this round, so it is removed before they go out of scope.
        ProcessingHooks().OPCClientsStop = nullptr;
        EXPECT_TRUE(leftInTime);
        EXPECT_FALSE(AppState().GetRunning());
        EXPECT_EQ(OPCClientsCount(), 0);
        // The line belongs to StopRun: one more when the run is stopped, none for the bare
        // sequence. Two more would mean that the leaving client had stopped the run a second time.
        EXPECT_EQ(Capture->CountLine("Останов опроса устройств"),
                  stopsBefore + (stop == TStop::SequenceOnMainThread ? 0 : 1));
        // This line marks a run ended by its last client, so its absence shows that the count
        // reaching 0 during a stop did not end the run again.
        EXPECT_FALSE(Capture->Has("Опрос устройств завершен, переход в режим редактирования."));
    }
}

TEST_F(OpcDaServer, TheServerIsRegisteredForTheRealProgramFileOnly) {
    const std::filesystem::path dir = test::MakeTempDir("prog");
    const std::filesystem::path program = dir / "Orvik";
    std::ofstream(program) << "x";
    // The link is what gets registered below, so the later checks show that paths are compared by
    // the file they lead to and not by their text.
    std::filesystem::create_symlink(program, dir / "link");
    EXPECT_FALSE(IsServerRegistered(program.string()));

    TClassesRoot root;
    const std::string clsid = GUIDToString(CLSID_OrvikServer);
    ASSERT_EQ(clsid, "{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}");
    // The class key alone is not enough: the answer stays false until the AppID key exists too.
    ASSERT_TRUE(root.Machine().WriteString(
        TClassesRoot::StoreKey(ClassKeyName(CLSID_OrvikServer) + "\\LocalServer32"), "",
        (dir / "link").string()));
    EXPECT_FALSE(IsServerRegistered(program.string()));  // no AppID key yet
    ASSERT_TRUE(root.Machine().CreateKey(TClassesRoot::StoreKey("AppID\\" + clsid)));
    EXPECT_TRUE(IsServerRegistered(program.string()));
    // A path with a "." step in it still leads to the same file and counts as registered.
    EXPECT_TRUE(IsServerRegistered((dir / "." / "Orvik").string()));
    EXPECT_FALSE(IsServerRegistered((dir / "orvik").string()));  // case counts
    EXPECT_FALSE(IsServerRegistered((dir / "Other").string()));
}

TEST(OpcDaServerStart, InitMakesOneServerAndHooksTheRunSteps) {
    // This test does not use the fixture, so it keeps the run hooks itself and puts them back at
    // the end.
    const TRunHooks saved = RunHooks();
    initOPCDA();
    ASSERT_TRUE(HasOpcItemServer());
    TBaseOpcServer* server = BaseOpcServer();
    ASSERT_EQ(&OpcItemServer(), server);
    initOPCDA();  // once only
    EXPECT_EQ(BaseOpcServer(), server);
    const std::uint32_t before = server->GetHandlesGeneration();
    // The hook has to be set before the next line calls it.
    ASSERT_TRUE(RunHooks().GlobalTagsBuilt);
    RunHooks().GlobalTagsBuilt();
    // Calling the hook by hand stands for a run that has just built its tag list: one call moves
    // the generation by exactly 1, which makes earlier handles out of date.
    EXPECT_EQ(server->GetHandlesGeneration(), before + 1);
    EXPECT_EQ(server->GetServerOption(4), true);
    RunHooks() = saved;
}

}  // namespace
}  // namespace orvik
