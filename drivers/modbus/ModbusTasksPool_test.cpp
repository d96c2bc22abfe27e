#include "drivers/modbus/ModbusTasksPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/Blocks.h"
#include "core/TasksPoolHooks.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::Hex;

std::int64_t Now() {
    return static_cast<std::int64_t>(NowAsInt64());
}

// What a Modbus device does before it hands a task over.
void Prepare(TModbusTask& task, const Bytes& request, bool tcp, bool writeable = false) {
    task.SetSendBuff(request);
    task.SetRecBuff({});
    task.SetWriteable(writeable);
    task.FTCP = tcp;
    task.FTCPID = tcp ? static_cast<std::uint16_t>((request[0] << 8) | request[1]) : 0;
    task.SetActive(true);
}

// A Modbus TCP read of holding register 0 with the transaction id, and its answer (value 0x1234).
Bytes TcpRequest(std::uint16_t id) {
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
}
Bytes TcpAnswer(std::uint16_t id) {
    return {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
}

// The processing thread's part: serves the pool until the condition holds; false after timeoutMs.
bool PumpUntil(TModbusTasksPool& pool, const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        pool.ProcessTasks();
        if (done()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A line the test plays: it ends the queued copies itself, with the bytes and send time it chooses.
class THandChannel : public test::TManualChannel {
public:
    explicit THandChannel(std::uint32_t timeout = 1000) {
        SetTimeout(timeout);
        SetConnectedState(csConnected);
    }
    std::unique_ptr<TUniqueObject> CreateUnique() const override { return std::make_unique<THandChannel>(); }

    // Takes the head of the read queue off the line: sent at sendTime, answered with bytes.
    TChannelTask* Finish(const Bytes& answer, std::int64_t sendTime) {
        TChannelTask* copy = GetReadQueue().GetItem(0);
        if (!copy) return nullptr;
        GetReadQueue().Delete(0);
        copy->SetSendTime(sendTime);
        copy->SetRecBuff(answer);
        copy->SetFinished(true);
        return copy;
    }
};

// ---- the service pass, on a line played by hand ----

TEST(ModbusTasksPool, CopyCarriesTheRequestAndGoesOnTheQueueOfItsKind) {
    THandChannel channel;
    TModbusTasksPool pool;
    TComPortSettings settings;
    TBlock block;
    TModbusTask read, write;
    Prepare(read, TcpRequest(7), true);
    read.SetData(&block);
    read.SetMaxRecSize(260);
    read.SetConnectionSettings(&settings);
    Prepare(write, TcpRequest(8), true, true);
    pool.AddTask(&read, &channel);
    pool.AddTask(&write, &channel);

    ASSERT_EQ(channel.GetReadQueue().GetCount(), 1u);
    ASSERT_EQ(channel.GetWriteQueue().GetCount(), 1u);
    TChannelTask* copy = channel.GetReadQueue().GetItem(0);
    EXPECT_NE(copy, &read);
    EXPECT_EQ(Bytes(copy->GetSendData().begin(), copy->GetSendData().end()), TcpRequest(7));
    EXPECT_EQ(copy->GetData(), &block);
    EXPECT_EQ(copy->GetMaxRecSize(), 260u);
    EXPECT_EQ(copy->GetConnectionSettings(), &settings);
    EXPECT_TRUE(copy->GetActive());
    EXPECT_EQ(copy->GetSendTime(), 0);
    TChannelTask* writeCopy = channel.GetWriteQueue().GetItem(0);
    EXPECT_TRUE(writeCopy->GetWriteable());
    EXPECT_EQ(Bytes(writeCopy->GetSendData().begin(), writeCopy->GetSendData().end()), TcpRequest(8));
    channel.Stop();  // ends the copies, as the run's stop does before the pool goes
}

// Several requests wait on one line; the one whose copy ends carries the bytes that came. Each case
// says which request's copy ends with which bytes and what every request then holds.
TEST(ModbusTasksPool, TcpAnswerGoesToTheRequestWithItsTransactionId) {
    struct Case {
        const char* Name;
        Bytes Answer;                 // what came in the copy of request 2 (the head of the line)
        std::int64_t SendAgo;         // ms before the pass that copy was sent
        std::vector<Bytes> Expected;  // answers of requests 1, 2 and 3 ("" = finished without one)
        std::vector<bool> Finished;
    };
    const std::vector<Case> cases = {
        {"own answer", TcpAnswer(2), 10, {{}, TcpAnswer(2), {}}, {false, true, false}},
        // Request 1's copy ended unanswered and has not expired yet: its late answer is its own.
        {"late answer of an earlier request", TcpAnswer(1), 10, {TcpAnswer(1), {}, {}}, {true, true, false}},
        // Request 3 is still queued behind; the answer is its all the same.
        {"answer of a request still queued", TcpAnswer(3), 10, {{}, {}, TcpAnswer(3)}, {false, true, true}},
        {"id nobody has", TcpAnswer(9), 10, {{}, {}, {}}, {false, true, false}},
        {"too short to carry an id", Bytes{0x00}, 10, {{}, {}, {}}, {false, true, false}},
        // The answer came within the time-out; the pass that sees it comes later.
        {"answer seen after the time-out", TcpAnswer(2), 5000, {{}, TcpAnswer(2), {}}, {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THandChannel channel(1000), other(1000);
        TModbusTasksPool pool;
        std::deque<TModbusTask> tasks(3);
        TModbusTask stranger;  // same transaction id as request 1, on another line
        Prepare(stranger, TcpRequest(1), true);
        pool.AddTask(&stranger, &other);
        for (std::uint16_t i = 0; i < 3; ++i) {
            Prepare(tasks[i], TcpRequest(static_cast<std::uint16_t>(i + 1)), true);
            pool.AddTask(&tasks[i], &channel);
        }
        channel.Finish({}, Now() - 10);  // request 1: the channel's time-out ran out, no bytes
        channel.Finish(c.Answer, Now() - c.SendAgo);
        pool.ProcessTasks();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(tasks[i].GetFinished(), c.Finished[i]) << i + 1;
            EXPECT_EQ(tasks[i].GetRecBuff(), c.Expected[i]) << i + 1;
            EXPECT_EQ(tasks[i].GetActive(), !c.Finished[i]) << i + 1;
        }
        EXPECT_FALSE(stranger.GetFinished());
        channel.Stop();
        other.Stop();
    }
}

TEST(ModbusTasksPool, LineReportedDownEndsFinishedCopiesWithoutAnAnswer) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "Modbus TCP" : "RTU");
        THandChannel channel;
        TModbusTasksPool pool;
        TModbusTask answered, queued;
        Prepare(answered, tcp ? TcpRequest(1) : Hex("01 03 00 00 00 01 84 0A"), tcp);
        Prepare(queued, tcp ? TcpRequest(2) : Hex("01 03 00 01 00 01 D5 CA"), tcp);
        pool.AddTask(&answered, &channel);
        pool.AddTask(&queued, &channel);
        channel.Finish(tcp ? TcpAnswer(1) : Hex("01 03 02 12 34 B5 33"), Now());
        channel.SetConnectedState(csDisconnected);
        pool.ProcessTasks();
        EXPECT_TRUE(answered.GetFinished());
        EXPECT_EQ(answered.GetRecSize(), 0u);
        EXPECT_FALSE(queued.GetFinished());  // its copy is still queued: the channel ends it
        channel.Disconnect();
        pool.ProcessTasks();
        EXPECT_TRUE(queued.GetFinished());
        EXPECT_EQ(queued.GetRecSize(), 0u);
        EXPECT_EQ(pool.GetCount(), 0u);
    }
}

TEST(ModbusTasksPool, GivenUpTaskIsFinishedAtOnceAndItsCopyLeavesWhenTheLineIsDone) {
    THandChannel channel;
    TModbusTasksPool pool;
    TModbusTask task;
    Prepare(task, TcpRequest(4), true);
    pool.AddTask(&task, &channel);
    task.SetActive(false);
    pool.ProcessTasks();
    EXPECT_TRUE(task.GetFinished());
    EXPECT_EQ(pool.GetCount(), 1u);  // the copy is still on the line
    EXPECT_EQ(channel.GetReadQueue().GetCount(), 1u);

    channel.Finish(TcpAnswer(4), Now());
    pool.ProcessTasks();
    EXPECT_EQ(pool.GetCount(), 0u);
    EXPECT_EQ(task.GetRecSize(), 0u);  // the answer came too late for a request given up
}

TEST(ModbusTasksPool, RemovedTaskIsNotFinishedAndItsCopyStaysUntilTheLineIsDone) {
    THandChannel channel;
    TModbusTasksPool pool;
    TModbusTask task;
    Prepare(task, Hex("01 03 00 00 00 01 84 0A"), false);
    pool.AddTask(&task, &channel);
    pool.RemoveTask(&task);
    EXPECT_EQ(pool.GetCount(), 1u);
    channel.Finish(Hex("01 03 02 12 34 B5 33"), Now());
    pool.ProcessTasks();
    EXPECT_EQ(pool.GetCount(), 0u);
    EXPECT_FALSE(task.GetFinished());
    EXPECT_EQ(task.GetRecSize(), 0u);
}

TEST(ModbusTasksPool, TaskHandedOverAgainIsFinishedOnlyByItsNewCopy) {
    THandChannel channel;
    TModbusTasksPool pool;
    TModbusTask task;
    Prepare(task, Hex("01 03 00 00 00 01 84 0A"), false);
    pool.AddTask(&task, &channel);
    task.SetActive(false);  // the device resets and resends before the pool's next pass
    Prepare(task, Hex("01 03 00 01 00 01 D5 CA"), false);
    pool.AddTask(&task, &channel);

    channel.Finish(Hex("01 03 02 00 01 79 84"), Now());  // answer to the first request
    pool.ProcessTasks();
    EXPECT_FALSE(task.GetFinished());
    EXPECT_EQ(task.GetRecSize(), 0u);
    channel.Finish(Hex("01 03 02 00 02 39 85"), Now());
    pool.ProcessTasks();
    EXPECT_TRUE(task.GetFinished());
    EXPECT_EQ(task.GetRecBuff(), Hex("01 03 02 00 02 39 85"));
    EXPECT_EQ(pool.GetCount(), 0u);
}

TEST(ModbusTasksPool, TaskWithoutAChannelEndsAtOnceWithoutAnAnswer) {
    TModbusTasksPool pool;
    TModbusTask task;
    Prepare(task, TcpRequest(1), true);
    pool.AddTask(&task, nullptr);
    EXPECT_TRUE(task.GetFinished());
    EXPECT_EQ(task.GetRecSize(), 0u);
    EXPECT_EQ(pool.GetCount(), 0u);
}

TEST(ModbusTasksPool, RunHooksCreateServeAndFreeTheOnePool) {
    const TTasksPoolHooks savedPool = TasksPoolHooks();
    const auto savedProcess = ProcessingHooks().ModbusPoolProcessTasks;
    RegisterModbusTasksPool();
    ASSERT_TRUE(TasksPoolHooks().CreatePool && TasksPoolHooks().FreePool &&
                ProcessingHooks().ModbusPoolProcessTasks);
    ProcessingHooks().ModbusPoolProcessTasks();  // between runs there is nothing to serve
    EXPECT_EQ(ModbusTasksPool(), nullptr);

    TasksPoolHooks().CreatePool();
    TModbusTasksPool* pool = ModbusTasksPool();
    ASSERT_NE(pool, nullptr);
    THandChannel channel;
    TModbusTask task;
    Prepare(task, Hex("01 03 00 00 00 01 84 0A"), false);
    pool->AddTask(&task, &channel);
    channel.Finish(Hex("01 03 02 12 34 B5 33"), Now());
    ProcessingHooks().ModbusPoolProcessTasks();
    EXPECT_EQ(task.GetRecBuff(), Hex("01 03 02 12 34 B5 33"));

    TasksPoolHooks().CreatePool();  // the next run gets a fresh pool
    EXPECT_EQ(ModbusTasksPool()->GetCount(), 0u);
    TasksPoolHooks().FreePool();
    EXPECT_EQ(ModbusTasksPool(), nullptr);

    TasksPoolHooks() = savedPool;
    ProcessingHooks().ModbusPoolProcessTasks = savedProcess;
}

// ---- Modbus TCP through a TCP client channel to a scripted peer ----

class ModbusTcpPool : public ::testing::Test {
protected:
    using THandler = test::TScriptedTcpPeer::THandler;

    void Start(THandler handler, std::uint32_t timeout) {
        Peer = std::make_unique<test::TScriptedTcpPeer>(std::move(handler));
        Channel.SetName("Modbus TCP");
        Channel.SetHost("127.0.0.1");
        Channel.SetPort(Peer->GetPort());
        Channel.SetTimeout(timeout);
        Channel.SetReconnectPeriod(60000);
        Run = std::make_unique<test::TPollingRun>();
        Channel.Start();
        Thread = std::make_unique<TEthernetThread>();
        Thread->AddChannel(&Channel);
        Thread->Start();
        Due = std::make_unique<test::TDueTimeReporter>(Channel);
        ASSERT_TRUE(PumpUntil(Pool, [this] { return Channel.GetConnectedState() == csConnected; }));
    }
    void TearDown() override {
        Due.reset();
        Thread.reset();
        Channel.Stop();
        Run.reset();
    }
    TModbusTask& Hand(std::uint16_t id) {
        TModbusTask& task = Tasks.emplace_back();
        Prepare(task, TcpRequest(id), true);
        Pool.AddTask(&task, &Channel);
        return task;
    }
    // Request ids the peer has seen, in order.
    std::vector<std::uint16_t> SeenIds() const {
        std::vector<std::uint16_t> ids;
        for (const auto& chunk : Peer->GetReceived())
            for (std::size_t at = 0; at + 12 <= chunk.size(); at += 12)
                ids.push_back(static_cast<std::uint16_t>((chunk[at] << 8) | chunk[at + 1]));
        return ids;
    }

    std::unique_ptr<test::TScriptedTcpPeer> Peer;
    TEthernetChannel Channel;
    std::unique_ptr<test::TPollingRun> Run;
    std::unique_ptr<TEthernetThread> Thread;
    std::unique_ptr<test::TDueTimeReporter> Due;
    std::deque<TModbusTask> Tasks;  // the devices' tasks outlive the pool's items
    TModbusTasksPool Pool;
};

std::uint16_t IdOf(const Bytes& request) {
    return request.size() >= 2 ? static_cast<std::uint16_t>((request[0] << 8) | request[1]) : 0;
}

TEST_F(ModbusTcpPool, AnswerGoesToThePendingRequestWithItsTransactionId) {
    // The gateway mixes up the answers of 0x0101 and 0x0102; 0x0103 is answered with an id nobody has.
    Start(
        [](const Bytes& request) -> std::vector<test::TScriptedTcpPeer::TPart> {
            switch (IdOf(request)) {
                case 0x0101:
                    return {{0, TcpAnswer(0x0102)}};
                case 0x0102:
                    return {{0, TcpAnswer(0x0101)}};
                case 0x0103:
                    return {{0, TcpAnswer(0x7777)}};
                default:
                    return {};
            }
        },
        2000);
    TModbusTask& first = Hand(0x0101);
    TModbusTask& second = Hand(0x0102);
    ASSERT_TRUE(PumpUntil(Pool, [&] { return first.GetFinished() && second.GetFinished(); }));
    // The first copy brought 0x0102's answer: it went to that request, still queued; the first
    // request was finished without an answer and its device will ask again.
    EXPECT_EQ(second.GetRecBuff(), TcpAnswer(0x0102));
    EXPECT_EQ(first.GetRecSize(), 0u);

    TModbusTask& stray = Hand(0x0103);
    ASSERT_TRUE(PumpUntil(Pool, [&] { return stray.GetFinished(); }));
    EXPECT_EQ(stray.GetRecSize(), 0u);
    ASSERT_TRUE(PumpUntil(Pool, [&] { return Pool.GetCount() == 0; }));
    // Nothing was handed to anyone meanwhile, and the earlier requests kept what they had.
    EXPECT_EQ(second.GetRecBuff(), TcpAnswer(0x0102));
    EXPECT_EQ(first.GetRecSize(), 0u);
    EXPECT_EQ(SeenIds(), (std::vector<std::uint16_t>{0x0101, 0x0102, 0x0103}));
}

TEST_F(ModbusTcpPool, UnansweredRequestExpiresAfterTheChannelTimeout) {
    Start([](const Bytes&) { return std::vector<test::TScriptedTcpPeer::TPart>{}; }, 300);
    const auto started = Clock::now();
    TModbusTask& task = Hand(0x0042);
    ASSERT_TRUE(PumpUntil(
        Pool, [&] { return task.GetFinished(); }, 10000));
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    EXPECT_EQ(task.GetRecSize(), 0u);
    EXPECT_EQ(Pool.GetCount(), 0u);
    EXPECT_EQ(SeenIds(), std::vector<std::uint16_t>{0x0042});
}

TEST_F(ModbusTcpPool, LineThatGoesDownFinishesEveryPendingRequest) {
    // A silent gateway and a time-out far beyond the test: only the disconnect can end the requests.
    Start([](const Bytes&) { return std::vector<test::TScriptedTcpPeer::TPart>{}; }, 60000);
    std::vector<TModbusTask*> tasks;
    for (std::uint16_t id = 1; id <= 3; ++id) tasks.push_back(&Hand(id));
    ASSERT_TRUE(PumpUntil(Pool, [&] { return !SeenIds().empty(); }));
    Peer->DropClients();
    ASSERT_TRUE(PumpUntil(Pool, [&] {
        for (auto* t : tasks)
            if (!t->GetFinished()) return false;
        return true;
    }));
    for (auto* t : tasks) EXPECT_EQ(t->GetRecSize(), 0u);
    EXPECT_EQ(Pool.GetCount(), 0u);
    // The channel ends its queued tasks before it marks itself down, so this may come a moment later.
    EXPECT_TRUE(PumpUntil(Pool, [this] { return Channel.GetConnectedState() != csConnected; }));
}

// ---- Modbus RTU on a serial line ----

TEST(ModbusRtuPool, SerialAnswerIsHandedBackAsReceivedOnceTheLineIsDone) {
    test::TPtyPair pty;
    TSerialChannel channel;
    channel.SetName("RTU");
    channel.SetPortName(pty.GetSlavePath());
    channel.SetTimeout(300);
    channel.SetInterval(20);
    TModbusTasksPool pool;
    {
        test::TPollingRun run;
        channel.Start();
        test::TDueTimeReporter due(channel);
        // Whatever comes is the device's to judge: a frame with a broken CRC is handed over as is.
        struct Case {
            Bytes Request, Answer;
        };
        for (const auto& c : std::vector<Case>{
                 {Hex("01 03 00 00 00 01 84 0A"), Hex("01 03 02 12 34 B5 33")},
                 {Hex("01 03 00 01 00 01 D5 CA"), Hex("01 03 02 12 34 00 00")},
                 {Hex("01 03 00 02 00 01 25 CA"), Bytes{}},  // silence: no answer, no pool time-out needed
             }) {
            TModbusTask task;
            Prepare(task, c.Request, false);
            pool.AddTask(&task, &channel);
            EXPECT_EQ(pty.Read(c.Request.size(), 3000), c.Request);
            if (!c.Answer.empty()) pty.Write(c.Answer);
            ASSERT_TRUE(PumpUntil(pool, [&] { return task.GetFinished(); }));
            EXPECT_EQ(task.GetRecBuff(), c.Answer);
            EXPECT_EQ(pool.GetCount(), 0u);
        }
        channel.Stop();
    }
}

}  // namespace
}  // namespace orvik
