#include "channels/EthernetChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "channels/testing/ChannelTestSupport.h"
#include "platform/Sockets.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Hex;
using test::TBytes;
using test::TScriptedTcpPeer;

const TBytes TcpRequest = Hex("00 01 00 00 00 06 01 03 00 00 00 0A");
const TBytes TcpAnswer =
    Hex("00 01 00 00 00 17 01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A");

// A Modbus TCP server reduced to one register read: the answer, in one or two segments.
std::vector<TScriptedTcpPeer::TPart> ModbusAnswer(const TBytes&, int splitGapMs = -1) {
    if (splitGapMs < 0) return {{0, TcpAnswer}};
    return {{0, TBytes(TcpAnswer.begin(), TcpAnswer.begin() + 9)},
            {splitGapMs, TBytes(TcpAnswer.begin() + 9, TcpAnswer.end())}};
}

// The length rule of a protocol whose answers carry a Modbus TCP header.
std::size_t HeaderLength(std::span<const std::uint8_t> received) {
    return received.size() < 6 ? 0 : 6 + static_cast<std::size_t>((received[4] << 8) | received[5]);
}

class TcpChannel : public ::testing::Test {
protected:
    TEthernetChannel& AddChannel(const std::string& name, const std::string& host, std::uint16_t port,
                                 std::uint32_t interval = 20) {
        auto& ch = *Channels.emplace_back(std::make_unique<TEthernetChannel>());
        ch.SetName(name);
        ch.SetHost(host);
        ch.SetPort(port);
        ch.SetTimeout(1000);
        ch.SetInterval(interval);
        ch.SetReconnectPeriod(300);
        return ch;
    }
    void Start(TEthernetThread::TResolveFunc resolve = {}) {
        Run = std::make_unique<test::TPollingRun>();
        Thread = std::make_unique<TEthernetThread>(std::move(resolve));
        for (auto& ch : Channels) {
            Thread->AddChannel(ch.get());
            ch->Start();
            Devices.push_back(std::make_unique<test::TDueTimeReporter>(*ch));
        }
        Thread->Start();
    }
    void TearDown() override {
        Thread.reset();  // the list stops the TCP thread before its channels
        Devices.clear();
        for (auto& ch : Channels) ch->Stop();
        Run.reset();
    }
    TChannelTask& Exchange(TEthernetChannel& ch, const TBytes& request, int timeoutMs = 3000,
                           TChannelTask::TAnswerLengthRule rule = nullptr) {
        auto& task = Tasks.emplace_back();
        task.SetAnswerLengthRule(rule);
        test::QueueTask(ch, task, request);
        EXPECT_TRUE(test::WaitFinished(task, timeoutMs));
        return task;
    }
    static std::string Desc(const std::string& name, std::uint16_t port) {
        return name + " (127.0.0.1:" + std::to_string(port) + ")";
    }

    test::TChannelLogCapture Log;
    std::deque<TChannelTask> Tasks;
    std::vector<std::unique_ptr<TEthernetChannel>> Channels;
    std::unique_ptr<test::TPollingRun> Run;
    std::unique_ptr<TEthernetThread> Thread;
    std::vector<std::unique_ptr<test::TDueTimeReporter>> Devices;
};

TEST_F(TcpChannel, ModbusExchangeOverAConnection) {
    int gap = -1;
    TScriptedTcpPeer peer([&](const TBytes& r) { return ModbusAnswer(r, gap); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    const std::string desc = Desc("Канал №1", peer.GetPort());
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    EXPECT_EQ(Log.Count("Соединение по каналу \"" + desc + "\" успешно установлено") +
                  Log.Count("Соединение \"" + desc + "\" успешно установлено"),
              1u);
    EXPECT_EQ(Log.Count("Запуск потока управления TCP каналами"), 1u);

    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    const std::string info = "127.0.0.1:" + std::to_string(peer.GetPort());
    EXPECT_EQ(Log.Count(info + ";SEND;12;00 01 00 00 00 06 01 03 00 00 00 0A", "Канал №1"), 1u);
    EXPECT_EQ(Log.Count(info + ";REC;29;00 01 00 00 00 17 01 03 14 00 01", "Канал №1"), 1u);

    // Two segments with a gap shorter than the interval make one answer.
    gap = 5;
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(peer.GetAcceptedCount(), 1);
    Thread.reset();
    EXPECT_EQ(Log.Count("Останов потока управления TCP каналами"), 1u);
    EXPECT_EQ(ch.GetSocket(), -1);
}

TEST_F(TcpChannel, OversizedRequestsAndAnswersAreBounded) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    const std::string desc = Desc("Канал №1", peer.GetPort());

    auto& huge = Exchange(ch, TBytes(TEthernetChannel::SendBuffSize + 1, 0x55));
    EXPECT_EQ(huge.GetRecSize(), 0u);
    EXPECT_EQ(Log.Count("Запрос по каналу \"" + desc + "\" длиной 32769 байт"), 1u);
    EXPECT_EQ(Log.Count(";SEND;"), 0u) << "nothing of it went out";

    auto& task = Tasks.emplace_back();
    task.SetMaxRecSize(10);
    test::QueueTask(ch, task, TcpRequest);
    ASSERT_TRUE(test::WaitFinished(task, 60000));
    EXPECT_EQ(task.GetRecBuff(), TBytes(TcpAnswer.begin(), TcpAnswer.begin() + 10));
    EXPECT_EQ(Log.Count("Ответ по каналу \"" + desc +
                        "\" длиной 29 байт превышает наибольший размер ответа (10 байт)"),
              1u);
    EXPECT_EQ(peer.GetAcceptedCount(), 1) << "the connection stays";

    // A full-size request still goes out whole.
    TBytes largest(TEthernetChannel::SendBuffSize, 0x11);
    Exchange(ch, largest);
    std::size_t received = 0;
    for (const auto& chunk : peer.GetReceived()) received += chunk.size();
    EXPECT_EQ(received, TcpRequest.size() + largest.size());
}

TEST_F(TcpChannel, RefusedConnectionsAreRetriedAfterTheReconnectPeriod) {
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №1", "127.0.0.1", port);
    Start();
    auto& task = Tasks.emplace_back();
    test::QueueTask(ch, task, TcpRequest);
    EXPECT_TRUE(test::WaitFinished(task, 60000)) << "a disconnected channel ends its tasks";
    EXPECT_EQ(task.GetRecSize(), 0u);
    std::this_thread::sleep_for(1500ms);
    const auto failures =
        Log.Find("Ошибка при установке соединения по каналу \"" + Desc("Канал №1", port) + "\"");
    EXPECT_GE(failures.size(), 3u);
    EXPECT_LE(failures.size(), 7u);
    for (std::size_t i = 1; i < failures.size(); ++i)
        EXPECT_GE(
            std::chrono::duration_cast<std::chrono::milliseconds>(failures[i].Time - failures[i - 1].Time)
                .count(),
            290);
}

TEST_F(TcpChannel, APeerThatRestartsIsDialledAgain) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecBuff(), TcpAnswer);
    peer.DropClients();
    ASSERT_TRUE(Log.WaitFor(
        "Разрыв соединения с сервером по каналу \"" + Desc("Канал №1", peer.GetPort()) + "\"", 1, 60000));
    ASSERT_TRUE(Log.WaitFor("успешно установлено", 2, 60000));
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(peer.GetAcceptedCount(), 2);
}

// A released line dials again when a task comes; a peer that is gone by then refuses, and the task
// ends without an answer instead of waiting for a connection.
TEST_F(TcpChannel, AReleasedLineWhosePeerIsGoneEndsItsTasks) {
    auto peer = std::make_unique<TScriptedTcpPeer>([](const TBytes& r) { return ModbusAnswer(r); });
    const std::uint16_t port = peer->GetPort();
    auto& ch = AddChannel("Канал №1", "127.0.0.1", port);
    ch.SetEnableDisconnect(true);
    Start();
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecBuff(), TcpAnswer);
    Devices.clear();  // no device is due any more
    ASSERT_TRUE(Log.WaitFor("Освобождение канала \"" + Desc("Канал №1", port) + "\"", 1, 60000));
    peer.reset();
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecSize(), 0u);
    EXPECT_GE(Log.Count("Ошибка при установке соединения по каналу \"" + Desc("Канал №1", port) + "\""), 1u);
}

// The same when the network is gone and the system refuses the connect at once, or when the name
// no longer resolves.
TEST_F(TcpChannel, AReleasedLineWhoseNetworkIsGoneEndsItsTasks) {
    const struct {
        const char* Address;  // what the name resolves to once the network is gone; empty: nothing
        const char* Line;
    } cases[] = {
        // No route to a broadcast address: the connect fails before it starts.
        {"255.255.255.255", "Ошибка при установке соединения по каналу"},
        {"", "Ошибка при получении IP адреса по каналу"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        TearDown();
        Channels.clear();
        const std::string name = "Канал №" + std::to_string(++number);
        TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
        auto reachable = std::make_shared<std::atomic<bool>>(true);
        auto& ch = AddChannel(name, "gateway.test", peer.GetPort());
        ch.SetEnableDisconnect(true);
        const std::string gone = c.Address;
        Start([reachable, gone](const std::string&, bool, std::string& error) {
            if (reachable->load()) return std::string("127.0.0.1");
            if (gone.empty()) error = "Name or service not known";
            return gone;
        });
        const std::string desc = name + " (gateway.test:" + std::to_string(peer.GetPort()) + ")";
        ASSERT_TRUE(Log.WaitFor("\"" + desc + "\" успешно установлено", 1, 60000));
        EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecBuff(), TcpAnswer);
        Devices.clear();  // no device is due any more
        ASSERT_TRUE(Log.WaitFor("Освобождение канала \"" + desc + "\"", 1, 60000));
        reachable->store(false);
        EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecSize(), 0u);
        EXPECT_GE(Log.Count(std::string(c.Line) + " \"" + desc + "\""), 1u);
    }
}

// Silence past the limit while a request waits drops the line, which is dialled again.
TEST_F(TcpChannel, APeerSilentPastTheInactivityLimitIsDroppedAndDialledAgain) {
    TScriptedTcpPeer peer([](const TBytes&) { return std::vector<TScriptedTcpPeer::TPart>{}; });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    ch.SetTimeout(600000);
    ch.SetInactiveTime(1);
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено", 1, 60000));
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecSize(), 0u);
    const std::string line = "Превышено время неактивности для канала \"" + Desc("Канал №1", peer.GetPort()) +
                             "\", более 1 секунд.";
    EXPECT_EQ(Log.Count(line), 1u);
    ASSERT_TRUE(Log.WaitFor("успешно установлено", 2, 60000));
    EXPECT_EQ(Exchange(ch, TcpRequest, 60000).GetRecSize(), 0u);
    ASSERT_TRUE(Log.WaitFor("успешно установлено", 3, 60000));
}

TEST_F(TcpChannel, SlowOrFailingNamesDoNotHoldOtherChannels) {
    // The slow lookup's thread outlives this body (TearDown joins it): the flag it waits on is shared
    // with it, and set however the body ends.
    auto release = std::make_shared<std::atomic<bool>>(false);
    struct TRelease {
        std::shared_ptr<std::atomic<bool>> Flag;
        ~TRelease() { Flag->store(true); }
    } releaseAtEnd{release};
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& slow = AddChannel("Медленный", "slow.example", 502);
    auto& bad = AddChannel("Плохой", "bad.example", 502);
    auto& good = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start([release](const std::string& host, bool, std::string& error) -> std::string {
        if (host == "slow.example") {
            while (!release->load()) std::this_thread::sleep_for(5ms);
            error = "timed out";
            return {};
        }
        error = "Name or service not known";
        return {};
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(good, TcpRequest, 2000).GetRecBuff(), TcpAnswer);
    auto& waiting = Exchange(slow, TcpRequest, 2000);
    EXPECT_EQ(waiting.GetRecSize(), 0u);
    ASSERT_TRUE(Log.WaitFor(
        "Ошибка при получении IP адреса по каналу \"Плохой (bad.example:502)\": Name or service not known"));
    EXPECT_EQ(Exchange(bad, TcpRequest, 2000).GetRecSize(), 0u);
    EXPECT_EQ(Log.Count("Медленный"), 0u);
}

TEST_F(TcpChannel, NewAddressReconnectsAndNewDelayDoesNot) {
    TScriptedTcpPeer first([](const TBytes& r) { return ModbusAnswer(r); });
    TScriptedTcpPeer second([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", first.GetPort());
    Start();
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    ch.SetDelay(5);
    ASSERT_TRUE(Log.WaitFor("Смена настроек в канале \"" + Desc("Канал №1", first.GetPort()) + "\""));
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(first.GetAcceptedCount(), 1);

    ch.SetPort(second.GetPort());
    ASSERT_TRUE(Log.WaitFor("Смена настроек в канале", 2));
    const auto deadline = Clock::now() + 3s;
    while (Log.Count("успешно установлено") < 2 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(second.GetAcceptedCount(), 1);
}

TEST_F(TcpChannel, AnAnswerThatTellsItsLengthIsWholeAcrossSegments) {
    // The last request byte picks the peer's answer.
    const TBytes header(TcpAnswer.begin(), TcpAnswer.begin() + 6),
        rest(TcpAnswer.begin() + 6, TcpAnswer.end());
    TScriptedTcpPeer peer([&](const TBytes& r) -> std::vector<TScriptedTcpPeer::TPart> {
        TBytes both = TcpAnswer;
        both.insert(both.end(), TcpAnswer.begin(), TcpAnswer.end());
        TBytes huge = TcpAnswer, cut = TcpAnswer;
        huge[4] = huge[5] = 0xFF;  // longer than any answer may be
        cut[5] = 0x30;             // 54 bytes announced, 29 sent
        switch (r.back()) {
            case 'B':
                return {{0, huge}};
            case 'C':
                return {{0, cut}};
            case 'D':
                return {{0, both}};
            default:
                return {{0, header}, {3, rest}};
        }
    });
    // Long time-out: an answer that ended only with it would show as a wait beyond the test's bounds.
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort(), 0);
    ch.SetTimeout(20000);
    auto& shortCh = AddChannel("Короткий", "127.0.0.1", peer.GetPort(), 0);
    shortCh.SetTimeout(300);
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено", 2));
    auto request = [&](char pick) {
        TBytes r = TcpRequest;
        r.push_back(static_cast<std::uint8_t>(pick));
        return r;
    };
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Exchange(ch, request('A'), 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    }
    EXPECT_EQ(Log.Count(";REC;6;"), 0u) << "no half answer was taken";

    // A length no answer can have: the line's silence ends it, long before the time-out.
    TBytes huge = Exchange(ch, request('B'), 3000, HeaderLength).GetRecBuff();
    ASSERT_EQ(huge.size(), TcpAnswer.size());
    EXPECT_EQ(huge[4], 0xFF);
    // Two answers at once: the task gets the first; the second is dropped by the next send.
    EXPECT_EQ(Exchange(ch, request('D'), 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(Exchange(ch, request('A'), 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    // An answer shorter than it says is taken as it came once the time-out has passed.
    EXPECT_EQ(Exchange(shortCh, request('C'), 3000, HeaderLength).GetRecSize(), TcpAnswer.size());
    EXPECT_EQ(peer.GetAcceptedCount(), 2);
}

TEST_F(TcpChannel, UnaskedInputIsLoggedOncePerPeriod) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer);
    // Far more chunks than the input buffer holds, with no request in flight.
    peer.SetStream(TBytes(1000, 0x33));
    ASSERT_TRUE(Log.WaitFor("превышает размер приемного буфера"));
    std::this_thread::sleep_for(2s);
    peer.SetStream({});
    const std::string overflow = "Количество байт в канале " + Desc("Канал №1", peer.GetPort()) +
                                 " превышает размер приемного буфера. Принятых байт = ";
    EXPECT_EQ(Log.Count(overflow), 1u);
    std::this_thread::sleep_for(100ms);  // the last chunks on their way
    EXPECT_EQ(Exchange(ch, TcpRequest).GetRecBuff(), TcpAnswer) << "the next send drops what came unasked";
    EXPECT_EQ(peer.GetAcceptedCount(), 1);
}

TEST_F(TcpChannel, AConnectThatHangsIsGivenUpAfterTheTimeOut) {
    test::TSilentTcpListener silent;
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& hanging = AddChannel("Тихий", "127.0.0.1", silent.GetPort());
    hanging.SetTimeout(300);  // a connect gets one second at least
    auto& good = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    // The shared thread goes on serving the other channel meanwhile.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Exchange(good, TcpRequest).GetRecBuff(), TcpAnswer);
    EXPECT_EQ(Exchange(hanging, TcpRequest).GetRecSize(), 0u) << "a channel still connecting ends its tasks";

    // Loose bounds: the system alone would keep trying for minutes.
    const std::string failed = "Ошибка при установке соединения по каналу \"" +
                               Desc("Тихий", silent.GetPort()) +
                               "\": " + platform::SystemErrorText(ETIMEDOUT);
    ASSERT_TRUE(Log.WaitFor(failed, 1, 60000));
    EXPECT_TRUE(Log.WaitFor(failed, 2, 60000)) << "tried again after the reconnect period";
    EXPECT_NE(hanging.GetConnectedState(), csConnected);
    EXPECT_EQ(Exchange(good, TcpRequest).GetRecBuff(), TcpAnswer);
}

TEST_F(TcpChannel, AnIdleLoopSleepsUntilATaskIsQueued) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    EXPECT_EQ(Exchange(ch, TcpRequest, 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    const std::uint64_t before = Thread->GetWakeUps();
    std::this_thread::sleep_for(300ms);
    // Connected, nothing queued: only the release check (once a second) is due.
    EXPECT_LE(Thread->GetWakeUps() - before, 3u);
    const std::uint64_t idle = Thread->GetWakeUps();
    constexpr std::uint64_t Count = 5;
    for (std::uint64_t i = 0; i < Count; ++i)
        EXPECT_EQ(Exchange(ch, TcpRequest, 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    // Woken by the answer (and by a queued task the loop has to send); no waiting in small steps.
    EXPECT_LE(Thread->GetWakeUps() - idle, Count * 4);
    EXPECT_EQ(peer.GetAcceptedCount(), 1);
}

TEST_F(TcpChannel, AnIdleConnectedLineSendsOnTheQueuingThread) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    auto& ch = AddChannel("Канал №1", "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено"));
    constexpr std::uint64_t Count = 5;
    std::uint64_t sentAtOnce = 0;
    const std::uint64_t before = Thread->GetWakeUps();
    for (std::uint64_t i = 0; i < Count; ++i) {
        auto& task = Tasks.emplace_back();
        task.SetAnswerLengthRule(HeaderLength);
        test::QueueTask(ch, task, TcpRequest);
        // Sent before the queuing returned: the TCP thread was not woken to start it.
        if (task.GetSendTime() != 0) ++sentAtOnce;
        ASSERT_TRUE(test::WaitFinished(task, 60000));
        EXPECT_EQ(task.GetRecBuff(), TcpAnswer);
    }
    // Only a request that finds the loop at the channel just then waits for the loop.
    EXPECT_GE(sentAtOnce, 1u);
    // Woken for each answer, and for a request that found the loop busy; the release check aside.
    EXPECT_LE(Thread->GetWakeUps() - before, 2 * Count + 1);
    EXPECT_EQ(peer.GetAcceptedCount(), 1);
}

TEST_F(TcpChannel, IdleLinesAreNotSteppedWhileAnotherExchanges) {
    TScriptedTcpPeer peer([](const TBytes& r) { return ModbusAnswer(r); });
    constexpr std::uint64_t Idle = 20;
    auto& busy = AddChannel("Канал №0", "127.0.0.1", peer.GetPort());
    for (std::uint64_t i = 1; i <= Idle; ++i)
        AddChannel("Канал №" + std::to_string(i), "127.0.0.1", peer.GetPort());
    Start();
    ASSERT_TRUE(Log.WaitFor("успешно установлено", Idle + 1));
    const auto t0 = Clock::now();
    const std::uint64_t before = Thread->GetSteps();
    constexpr std::uint64_t Count = 50;
    for (std::uint64_t i = 0; i < Count; ++i)
        ASSERT_EQ(Exchange(busy, TcpRequest, 3000, HeaderLength).GetRecBuff(), TcpAnswer);
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count());
    // The busy line is stepped a few times an exchange; an idle one only at its release check, once a
    // second (a loop that stepped every line at every wake would take Idle steps an exchange).
    EXPECT_LE(Thread->GetSteps() - before, Count * 4 + Idle * (seconds + 2));
    EXPECT_EQ(Log.Count("успешно установлено"), Idle + 1) << "no line was dialled again";
}

TEST(TcpChannelSettings, ConfigurationKeys) {
    TXmlDocument doc;
    LoadXmlText(doc,
                "<channel type=\"ethernet\" name=\"Шлюз\" host=\"10.0.0.5\" port=\"5020\" ipv4=\"0\" "
                "recperiod=\"5000\" inactivetime=\"60\" enabledisc=\"-1\" description=\"д\"/>");
    TEthernetChannel ch;
    ch.LoadSettings(doc.child("channel"));
    EXPECT_EQ(ch.GetHost(), "10.0.0.5");
    EXPECT_EQ(ch.GetPort(), 5020);
    EXPECT_FALSE(ch.GetIPv4());
    EXPECT_EQ(ch.GetReconnectPeriod(), 5000u);
    EXPECT_EQ(ch.GetInactiveTime(), 60u);
    EXPECT_TRUE(ch.GetEnableDisconnect());
    auto config = CreateXmlConfig();
    ch.SaveSettings(*config->GetRootNode());
    std::vector<std::string> keys;
    for (const auto& a : XmlConfigDocument(*config).child("root").attributes()) keys.push_back(a.name());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "timeout", "delay", "interval", "enableopc",
                                              "description", "enable_poll", "inactivetime", "type", "host",
                                              "port", "recperiod", "ipv4", "enabledisc"}));
    TEthernetChannel fresh;
    EXPECT_EQ(fresh.GetHost(), "localhost");
    EXPECT_EQ(fresh.GetPort(), 502);
    EXPECT_EQ(fresh.GetTimeout(), 100u);
    EXPECT_EQ(fresh.GetReconnectPeriod(), 30000u);
}

// A stored time beyond what the line accepts takes the nearest end it does accept: a period of 0
// must not turn into a thirty-second wait, nor a two-day inactivity limit into none.
TEST(TcpChannelSettings, StoredTimesOutOfRangeTakeTheNearestEnd) {
    const struct {
        const char* Attributes;
        std::uint32_t ReconnectPeriod;
        std::uint32_t InactiveTime;
    } cases[] = {
        {"recperiod=\"0\" inactivetime=\"172800\"", 100, 86400},
        {"recperiod=\"50\" inactivetime=\"86400\"", 100, 86400},
        {"recperiod=\"100\" inactivetime=\"0\"", 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Attributes);
        TXmlDocument doc;
        LoadXmlText(doc, std::string("<channel type=\"ethernet\" ") + c.Attributes + "/>");
        TEthernetChannel ch;
        ch.LoadSettings(doc.child("channel"));
        EXPECT_EQ(ch.GetReconnectPeriod(), c.ReconnectPeriod);
        EXPECT_EQ(ch.GetInactiveTime(), c.InactiveTime);
    }
}

}  // namespace
}  // namespace orvik
