// Asynchronous reads, refreshes and writes of a group: what each call answers, what reaches the
// client's IOPCDataCallback afterwards, cancellation, a group going while its write waits for a
// slow device, and writes that never wait for one another.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "servers/OpcAsyncIO.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcGroups.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::ItemDef;
using test::TBytes;
using test::TDataCallbackSink;

constexpr OPCHANDLE NeverGiven = 0x7777u;
constexpr OPCHANDLE ClientGroup = 0;  // the test client record's groups carry 0

class OpcAsyncIO : public test::OpcGroupsFixture {
protected:
    void TearDown() override {
        // No write worker may outlive the item server and the configuration it writes through: the
        // writes end, then the groups and with them the pool, whose idle workers then end.
        EXPECT_TRUE(WaitFor([] { return TAsyncWritePool::WritesInProgress() == 0; }));
        Async.Reset();
        Group.Reset();
        Clients.clear();
        EXPECT_TRUE(WaitFor([] { return TAsyncWritePool::RunningWorkers() == 0; }));
        SetOpcWriteWaitLimit(OpcWriteWaitLimit);
        test::OpcGroupsFixture::TearDown();
    }

    // An active group at 1000 ms with T0 (client handle 1) and T1 (client handle 2).
    void MakeGroup() {
        ASSERT_EQ(NewClient().AddGroup("", true, 1000, Group, nullptr, 0, &ServerGroup), S_OK);
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        ASSERT_EQ(Group->AddItems(std::vector<OPCITEMDEF>{ItemDef("Dev1.G.T0", VT_EMPTY, 1),
                                                          ItemDef("Dev1.G.T1", VT_EMPTY, 2)},
                                  &results, &errors),
                  S_OK);
        H0 = results[0].hServer;
        H1 = results[1].hServer;
        ASSERT_EQ(Group.As(Async), S_OK);
    }
    void Advise() {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(Group.As(container), S_OK);
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(
            container->FindConnectionPoint(IOPCDataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
            S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(SinkObject.Get(), &cookie), S_OK);
    }
    std::vector<TDataCallbackSink::TCall> Reads() const {
        std::vector<TDataCallbackSink::TCall> reads;
        for (auto& c : Sink().Calls.Records())
            if (c.Read) reads.push_back(c);
        return reads;
    }
    std::vector<TDataCallbackSink::TCall> Changes(DWORD transactionID) const {
        std::vector<TDataCallbackSink::TCall> found;
        for (auto& c : Sink().Calls.Records())
            if (!c.Read && c.TransactionID == transactionID) found.push_back(c);
        return found;
    }
    // Serves the loop until the sink recorded what done asks for.
    template <typename Recorder, typename Done>
    bool WaitRecorded(const Recorder& recorder, Done done) {
        return WaitFor([&] { return done(recorder.Records()); });
    }
    TDataCallbackSink& Sink() const { return *static_cast<TDataCallbackSink*>(SinkObject.Get()); }

    ComPtr<IOPCDataCallback> SinkObject = MakeComObject<IOPCDataCallback, TDataCallbackSink>();
    ComPtr<IOPCItemMgt> Group;
    ComPtr<IOPCAsyncIO3> Async;
    OPCHANDLE ServerGroup = 0, H0 = 0, H1 = 0;
};

TEST_F(OpcAsyncIO, ReadsAnswerAtOnceAndCompleteOnTheCallbackThread) {
    StartPolledRun({T0, T1});
    MakeGroup();
    DWORD cancelID = 0;
    std::vector<HRESULT> errors;
    // Without a data callback nothing asynchronous is taken.
    EXPECT_EQ(Async->Read(std::vector<OPCHANDLE>{H0}, 1, &cancelID, &errors), CONNECT_E_NOCONNECTION);
    Advise();

    // One good handle, one never given: the bad one is answered now and left out of the result.
    ASSERT_EQ(Async->Read(std::vector<OPCHANDLE>{H0, NeverGiven}, 11, &cancelID, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_NE(cancelID, 0u);
    // Every handle invalid: a cancel ID all the same, and never a callback.
    DWORD blockedID = 0;
    ASSERT_EQ(Async->Read(std::vector<OPCHANDLE>{NeverGiven}, 12, &blockedID, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE}));
    EXPECT_NE(blockedID, 0u);
    // Two items, one removed before the task runs.
    DWORD twoID = 0;
    ASSERT_EQ(Async->Read(std::vector<OPCHANDLE>{H0, H1}, 13, &twoID, &errors), S_OK);
    std::vector<HRESULT> removeErrors;
    ASSERT_EQ(Group->RemoveItems(std::vector<OPCHANDLE>{H1}, &removeErrors), S_OK);
    // A max-age read from the cache.
    DWORD maxAgeID = 0;
    ASSERT_EQ(Async->ReadMaxAge(std::vector<OPCHANDLE>{H0}, std::vector<DWORD>{0xFFFFFFFFu}, 14, &maxAgeID,
                                &errors),
              S_OK);

    ASSERT_TRUE(WaitFor([&] { return Reads().size() >= 3; }));
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), 3u);  // none for transaction 12
    const auto& first = reads[0];
    EXPECT_EQ(first.TransactionID, 11u);
    EXPECT_EQ(first.Group, ClientGroup);
    EXPECT_EQ(first.MasterQuality, S_OK);
    EXPECT_EQ(first.MasterError, S_OK);
    ASSERT_EQ(first.ClientItems, std::vector<OPCHANDLE>{1});
    EXPECT_EQ(first.Values[0].AsInteger(), 1);
    EXPECT_EQ(first.Qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(first.Errors[0], S_OK);
    const auto& two = reads[1];
    EXPECT_EQ(two.TransactionID, 13u);
    EXPECT_EQ(two.MasterError, S_FALSE);
    EXPECT_EQ(two.MasterQuality, S_FALSE);
    EXPECT_EQ(two.Errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    const auto& maxAge = reads[2];
    EXPECT_EQ(maxAge.TransactionID, 14u);
    ASSERT_EQ(maxAge.Values.size(), 1u);
    EXPECT_EQ(maxAge.Values[0].AsInteger(), 1);
    EXPECT_EQ(maxAge.Qualities[0], OPC_QUALITY_GOOD);

    // A task that ran is no longer anyone's to cancel.
    EXPECT_EQ(Async->Cancel2(cancelID), E_FAIL);
    EXPECT_EQ(Async->Cancel2(blockedID), E_FAIL);
    EXPECT_EQ(Async->Cancel2(0x12345u), E_FAIL);
    // Bad arguments.
    EXPECT_EQ(Async->Read({}, 15, &cancelID, &errors), E_INVALIDARG);
    EXPECT_EQ(Async->ReadMaxAge(std::vector<OPCHANDLE>{H0}, {}, 15, &cancelID, &errors), E_INVALIDARG);
}

TEST_F(OpcAsyncIO, Cancel2BeforeARunWithdrawsTheTaskAndTellsTheClient) {
    StartPolledRun({T0});
    MakeGroup();
    Advise();
    DWORD readID = 0, refreshID = 0;
    std::vector<HRESULT> errors;
    // Called on the loop's own thread, so neither task can run before Cancel2.
    ASSERT_EQ(Async->Read(std::vector<OPCHANDLE>{H0}, 21, &readID, &errors), S_OK);
    ASSERT_EQ(Async->Refresh2(OPC_DS_CACHE, 22, &refreshID), S_OK);
    EXPECT_NE(readID, refreshID);
    EXPECT_EQ(Async->Cancel2(readID), S_OK);
    EXPECT_EQ(Async->Cancel2(refreshID), S_OK);
    EXPECT_EQ(Async->Cancel2(readID), E_FAIL);
    // A read after them shows that their messages have passed.
    DWORD laterID = 0;
    ASSERT_EQ(Async->Read(std::vector<OPCHANDLE>{H0}, 23, &laterID, &errors), S_OK);
    ASSERT_TRUE(WaitFor([&] { return !Reads().empty(); }));
    ASSERT_TRUE(WaitRecorded(Sink().Cancels, [](const auto& r) { return r.size() >= 2; }));
    const auto cancels = Sink().Cancels.Records();
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].TransactionID, 21u);
    EXPECT_EQ(cancels[1].TransactionID, 22u);
    EXPECT_EQ(cancels[0].Group, ClientGroup);
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].TransactionID, 23u);
    EXPECT_TRUE(Changes(22).empty());
}

TEST_F(OpcAsyncIO, RefreshesCheckTheSourceTheGroupAndItsItems) {
    StartPolledRun({T0});
    MakeGroup();
    DWORD cancelID = 0;
    EXPECT_EQ(Async->Refresh2(OPC_DS_DEVICE, 1, &cancelID), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(Async->RefreshMaxAge(0, 1, &cancelID), CONNECT_E_NOCONNECTION);
    Advise();

    EXPECT_EQ(Async->Refresh2(static_cast<OPCDATASOURCE>(3), 31, &cancelID), E_INVALIDARG);
    EXPECT_EQ(cancelID, 0u);
    ASSERT_EQ(Async->Refresh2(OPC_DS_DEVICE, 32, &cancelID), S_OK);
    EXPECT_NE(cancelID, 0u);
    ASSERT_EQ(Async->RefreshMaxAge(0xFFFFFFFFu, 33, &cancelID), S_OK);
    ASSERT_TRUE(WaitFor([&] { return !Changes(33).empty(); }));
    for (DWORD transaction : {32u, 33u}) {
        const auto changes = Changes(transaction);
        ASSERT_EQ(changes.size(), 1u) << transaction;
        EXPECT_EQ(changes[0].ClientItems, (std::vector<OPCHANDLE>{1, 2})) << transaction;
        EXPECT_EQ(changes[0].Values[0].AsInteger(), 1) << transaction;
    }

    // Every item inactive, then the group inactive: nothing to refresh.
    std::vector<HRESULT> errors;
    ASSERT_EQ(Group->SetActiveState(std::vector<OPCHANDLE>{H0, H1}, 0, &errors), S_OK);
    EXPECT_EQ(Async->Refresh2(OPC_DS_CACHE, 34, &cancelID), E_FAIL);
    ASSERT_EQ(Group->SetActiveState(std::vector<OPCHANDLE>{H0}, 1, &errors), S_OK);
    ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(Group.As(state), S_OK);
    const BOOL inactive = 0;
    ASSERT_EQ(state->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Async->Refresh2(OPC_DS_CACHE, 35, &cancelID), E_FAIL);
    EXPECT_EQ(Async->RefreshMaxAge(0, 35, &cancelID), E_FAIL);

    // A removed group the client still holds answers E_FAIL first, Cancel2 included.
    ASSERT_EQ(Clients.back()->RemoveGroup(ServerGroup), S_OK);
    EXPECT_EQ(Async->Refresh2(OPC_DS_CACHE, 36, &cancelID), E_FAIL);
    EXPECT_EQ(Async->Cancel2(cancelID), E_FAIL);
    std::vector<HRESULT> writeErrors;
    EXPECT_EQ(Async->Write(std::vector<OPCHANDLE>{H0}, std::vector<VARIANT>{TVariant(1)}, 36, &cancelID,
                           &writeErrors),
              E_FAIL);
    Async.Reset();
}

TEST_F(OpcAsyncIO, WritesCompleteWithTheItemsThatPassedTheirChecks) {
    StartPolledRun({T0, T1});
    MakeGroup();
    DWORD cancelID = 0;
    std::vector<HRESULT> errors;
    const std::vector<VARIANT> nines{TVariant(9), TVariant(9)};
    EXPECT_EQ(Async->Write(std::vector<OPCHANDLE>{H0, H1}, nines, 41, &cancelID, &errors),
              CONNECT_E_NOCONNECTION);
    Advise();

    ASSERT_EQ(Async->Write(std::vector<OPCHANDLE>{H0, H1}, nines, 41, &cancelID, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
    EXPECT_NE(cancelID, 0u);
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [](const auto& r) { return !r.empty(); }));
    auto writes = Sink().Writes.Records();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].TransactionID, 41u);
    EXPECT_EQ(writes[0].Group, ClientGroup);
    EXPECT_EQ(writes[0].MasterError, S_OK);
    EXPECT_EQ(writes[0].ClientItems, std::vector<OPCHANDLE>{1});
    EXPECT_EQ(writes[0].Errors, std::vector<HRESULT>{S_OK});
    EXPECT_EQ(Slave.GetRegister(0), 9);
    // Finished but still listed: Cancel2 is taken and changes nothing.
    EXPECT_EQ(Async->Cancel2(cancelID), S_OK);

    // No item passes: no write, no cancel ID, no callback.
    DWORD noneID = 1;
    ASSERT_EQ(Async->Write(std::vector<OPCHANDLE>{H1, NeverGiven}, nines, 42, &noneID, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(noneID, 0u);
    // WriteVQT writes only the value; its failing callback is logged.
    Sink().Fail = true;
    OPCITEMVQT vqt;
    vqt.vDataValue = TVariant(7);
    vqt.bQualitySpecified = 1;
    vqt.wQuality = 0;
    ASSERT_EQ(
        Async->WriteVQT(std::vector<OPCHANDLE>{H0}, std::vector<OPCITEMVQT>{vqt}, 43, &cancelID, &errors),
        S_OK);
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [](const auto& r) { return r.size() >= 2; }));
    ASSERT_TRUE(
        WaitFor([&] { return Capture->Contains("Ошибка при вызове callback функции OnWriteComplete"); }));
    writes = Sink().Writes.Records();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].TransactionID, 43u);
    EXPECT_EQ(Slave.GetRegister(0), 7);
    EXPECT_EQ(Sink().Cancels.Count(), 0u);
    EXPECT_EQ(Async->Write({}, {}, 44, &cancelID, &errors), E_INVALIDARG);
}

// T0 and T1 served by a Modbus TCP peer that answers reads at once and writes after 2 s, or, while
// the test holds writes, not before it lets them go.
class OpcAsyncSlowWrites : public OpcAsyncIO {
protected:
    void SetUp() override {
        OpcAsyncIO::SetUp();
        Channel->SetPort(Peer.GetPort());
        Channel->SetTimeout(5000);
    }
    void TearDown() override {
        ReleaseWrites();
        OpcAsyncIO::TearDown();
    }
    std::vector<test::TScriptedTcpPeer::TPart> Answer(const TBytes& request) {
        if (request.size() < 12) return {};
        const std::uint8_t function = request[7];
        if (function == 0x03) {
            const int start = request[8] << 8 | request[9];
            const int count = request[10] << 8 | request[11];
            TBytes answer(request.begin(), request.begin() + 8);
            answer[4] = 0;
            answer[5] = static_cast<std::uint8_t>(3 + 2 * count);
            answer.push_back(static_cast<std::uint8_t>(2 * count));
            for (int k = 0; k < count; ++k) {
                answer.push_back(0);
                answer.push_back(static_cast<std::uint8_t>(start + k + 1));
            }
            return {{0, answer}};
        }
        TBytes answer(request.begin(), request.begin() + 12);
        answer[4] = 0;
        answer[5] = 6;
        std::unique_lock g(GateLock);
        GateOpened.wait_for(g, std::chrono::seconds(60), [&] { return !WritesHeld; });
        return {{WriteDelayMs, answer}};
    }
    // Before the run: the peer answers no write until ReleaseWrites (then at once), and the line
    // waits for it longer than any test does.
    void HoldWrites() {
        Channel->SetTimeout(120000);
        std::lock_guard g(GateLock);
        WritesHeld = true;
        WriteDelayMs = 0;
    }
    void ReleaseWrites() {
        {
            std::lock_guard g(GateLock);
            WritesHeld = false;
        }
        GateOpened.notify_all();
    }
    bool WriteReachedThePeer() const {
        for (const TBytes& chunk : Peer.GetReceived())
            if (chunk.size() > 7 && (chunk[7] == 0x06 || chunk[7] == 0x10)) return true;
        return false;
    }
    // Runs T0 in an advised group and writes 9 to it; back once the peer holds the write.
    void StartHeldWrite(DWORD transactionID) {
        StartPolledRun({T0});
        MakeGroup();
        Advise();
        std::vector<HRESULT> errors;
        ASSERT_EQ(Async->Write(std::vector<OPCHANDLE>{H0}, std::vector<VARIANT>{TVariant(9)}, transactionID,
                               &CancelID, &errors),
                  S_OK);
        ASSERT_TRUE(WaitFor([&] { return WriteReachedThePeer(); }));
    }
    // A device "Dev2" on a line of its own to the fixture's quick slave, with F0 at register 0.
    TModbusRegister* AddFastDevice() {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName("K2");
        channel->SetHost("127.0.0.1");
        channel->SetPort(Slave.GetPort());
        channel->SetTimeout(1000);
        TEthernetChannel* line = channel.get();
        Config.GetChannels().Add(std::move(channel));
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName("Dev2");
        device->SetChannel(0, line);
        device->FDefPeriod = {50, 50};
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("F0");
        tag->SetVarType(varSmallint);
        tag->SetAccessType(TTagAccessType::atFull);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->FAddr = 0;
        tag->FWriteAddr = 0;
        tag->SetGroup(g);
        TModbusRegister* f0 = tag.get();
        device->AddTag(tag.release());
        Config.GetDevices().Add(std::move(device));
        Config.GetDevices().UpdateTagsNames();
        return f0;
    }
    // Writes value to one item, expecting the call to take it.
    void WriteOne(OPCHANDLE item, int value, DWORD transactionID) {
        DWORD cancelID = 0;
        std::vector<HRESULT> errors;
        ASSERT_EQ(Async->Write(std::vector<OPCHANDLE>{item}, std::vector<VARIANT>{TVariant(value)},
                               transactionID, &cancelID, &errors),
                  S_OK);
    }

    std::mutex GateLock;
    std::condition_variable GateOpened;
    bool WritesHeld = false;
    int WriteDelayMs = 2000;
    test::TScriptedTcpPeer Peer{[this](const TBytes& request) { return Answer(request); }};
    DWORD CancelID = 0;  // of the held write
};

TEST_F(OpcAsyncSlowWrites, Cancel2DuringAWriteBringsOnCancelCompleteInstead) {
    ASSERT_NO_FATAL_FAILURE(StartHeldWrite(51));
    EXPECT_EQ(Async->Cancel2(CancelID), S_OK);
    ASSERT_TRUE(WaitRecorded(Sink().Cancels, [](const auto& r) { return !r.empty(); }));
    const auto cancels = Sink().Cancels.Records();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].TransactionID, 51u);
    EXPECT_EQ(cancels[0].Group, ClientGroup);
    // The write's one callback was that one.
    ASSERT_TRUE(WaitFor([] { return TAsyncWritePool::WritesInProgress() == 0; }));
    EXPECT_EQ(Sink().Writes.Count(), 0u);
}

TEST_F(OpcAsyncSlowWrites, AGroupRemovedDuringAWriteGoesAtOnceAndNoCallbackFollows) {
    ASSERT_NO_FATAL_FAILURE(StartHeldWrite(61));
    {
        // While the test holds the write section the device cannot report its write done, so the
        // write is surely still waiting when its group goes.
        TOPCWriteSectionGuard section;
        ASSERT_EQ(Clients.back()->RemoveGroup(ServerGroup), S_OK);  // still held by the client: Force
        Async.Reset();
        Group.Reset();
        EXPECT_EQ(TGroupImpl::FindByHandle(ServerGroup), nullptr);
        EXPECT_EQ(TAsyncWritePool::WritesInProgress(), 1u);
    }
    ASSERT_TRUE(WaitFor([] { return TAsyncWritePool::WritesInProgress() == 0; }));
    EXPECT_EQ(Sink().Writes.Count(), 0u);
    EXPECT_EQ(Sink().Cancels.Count(), 0u);
}

TEST_F(OpcAsyncSlowWrites, AWriteWaitsForItsDevicesNoLongerThanTheItemServersBound) {
    // Read when the write's wait begins.
    SetOpcWriteWaitLimit(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(StartHeldWrite(71));
    {
        // The device cannot report the write done while the section is held: only the bound ends it.
        TOPCWriteSectionGuard section;
        ASSERT_TRUE(WaitRecorded(Sink().Writes, [](const auto& r) { return !r.empty(); }));
    }
    const auto writes = Sink().Writes.Records();
    EXPECT_EQ(writes[0].TransactionID, 71u);
    EXPECT_EQ(writes[0].MasterError, S_FALSE);
    EXPECT_EQ(writes[0].Errors, std::vector<HRESULT>{E_FAIL});
}

TEST_F(OpcAsyncSlowWrites, AWriteToAQuickDeviceNeverWaitsBehindWritesToASlowOne) {
    TModbusRegister* f0 = AddFastDevice();
    HoldWrites();
    StartPolledRun({T0, f0});
    MakeGroup();
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(Group->AddItems(std::vector<OPCITEMDEF>{ItemDef("Dev2.G.F0", VT_EMPTY, 3)}, &results, &errors),
              S_OK);
    const OPCHANDLE fast = results[0].hServer;
    Advise();
    for (DWORD i = 1; i <= 4; ++i) ASSERT_NO_FATAL_FAILURE(WriteOne(H0, static_cast<int>(i), i));
    ASSERT_NO_FATAL_FAILURE(WriteOne(fast, 7, 5));

    // The slow device answers none of its four while the quick one's write completes.
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [](const auto& r) { return !r.empty(); }));
    auto writes = Sink().Writes.Records();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].TransactionID, 5u);
    EXPECT_EQ(writes[0].ClientItems, std::vector<OPCHANDLE>{3});
    EXPECT_EQ(writes[0].Errors, std::vector<HRESULT>{S_OK});
    EXPECT_EQ(Slave.GetRegister(0), 7);

    ReleaseWrites();
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [](const auto& r) { return r.size() >= 5; }));
    writes = Sink().Writes.Records();
    ASSERT_EQ(writes.size(), 5u);
    std::set<DWORD> slow;
    for (std::size_t k = 1; k < writes.size(); ++k) {
        slow.insert(writes[k].TransactionID);
        EXPECT_EQ(writes[k].Errors, std::vector<HRESULT>{S_OK}) << writes[k].TransactionID;
    }
    EXPECT_EQ(slow, (std::set<DWORD>{1, 2, 3, 4}));
}

TEST_F(OpcAsyncSlowWrites, ABurstOfWritesFillsTheDevicesQueueAndTheRestAreRefusedAtOnce) {
    HoldWrites();
    StartPolledRun({T0});
    MakeGroup();
    Advise();
    constexpr DWORD Burst = 40;
    for (DWORD i = 1; i <= Burst; ++i) ASSERT_NO_FATAL_FAILURE(WriteOne(H0, static_cast<int>(i), i));

    // Every write runs at once: the device holds 32 of them, and each further one is refused.
    const std::size_t refused = Burst - OpcMaxPendingWrites;
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [&](const auto& r) { return r.size() >= refused; }));
    EXPECT_EQ(Dev1->GetWriteTasksCount(), OpcMaxPendingWrites);
    EXPECT_GE(TAsyncWritePool::RunningWorkers(), OpcMaxPendingWrites);
    auto writes = Sink().Writes.Records();
    ASSERT_EQ(writes.size(), refused);
    for (const auto& w : writes) {
        EXPECT_EQ(w.MasterError, S_FALSE) << w.TransactionID;
        EXPECT_EQ(w.Errors, std::vector<HRESULT>{OPC_E_WRITEQUERY}) << w.TransactionID;
    }
    EXPECT_EQ(
        Capture->CountLine("Превышено максимальное количество запросов на присвоение в устройстве \"Dev1\""),
        refused);

    ReleaseWrites();
    ASSERT_TRUE(WaitRecorded(Sink().Writes, [&](const auto& r) { return r.size() >= Burst; }));
    std::set<DWORD> seen;
    std::size_t written = 0;
    for (const auto& w : Sink().Writes.Records()) {
        EXPECT_TRUE(seen.insert(w.TransactionID).second) << "twice: " << w.TransactionID;
        if (w.Errors == std::vector<HRESULT>{S_OK}) ++written;
    }
    EXPECT_EQ(seen.size(), Burst);
    EXPECT_EQ(written, OpcMaxPendingWrites);
}

}  // namespace
}  // namespace orvik
