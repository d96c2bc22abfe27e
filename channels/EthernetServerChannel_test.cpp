/*
 * Runs the TCP server channel over real sockets: a fixture adds channels with one test device
 * each, starts the channel list, and test clients dial in and answer the requests that the tests
 * queue. Outcomes are read from both ends, the finished task's received bytes and the client's own
 * record of what it got. The captured log has two uses: tests wait for a line as the sign that a
 * step has happened, then count lines to prove that it was said once or not at all. Settings,
 * their XML form and allow-list matching are checked beside this without a run.
 */
#include "channels/EthernetServerChannel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/printf.h>

#include <cerrno>

#include "channels/ChannelsList.h"
#include "channels/TCPServersList.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/DevicesListUnit.h"
#include "platform/Sockets.h"
#include "platform/TcpListen.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/TcpTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::TAnsweringClient;
using test::TBytes;
using test::TTcpTestClient;

// 8 bytes long, the length that the SEND log line must show.
const TBytes RtuRequest = Hex("01 03 00 00 00 0A C5 CD");
// 25 bytes long, the length that the REC log line must show.
const TBytes RtuAnswer = Hex("01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16");

// The request is ignored, so even filler bytes get this answer and a test can compare with
// RtuAnswer whatever it sent.
TBytes Answers(const TBytes&) {
    return RtuAnswer;
}

// The conditions passed here are changed by other threads, so they are polled for up to the limit
// instead of being read once.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    return test::WaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

// Server channels in a run of their own: the channel list makes the TCP thread and the server list
// and starts them, as the program does.
class TcpServerChannel : public ::testing::Test {
protected:
    // The list takes the channel over; the reference stays usable until StopRun clears the list.
    // Settings that differ from these are set on the result before Start.
    TEthernetServerChannel& AddChannel(const std::string& name, std::uint16_t port,
                                       std::uint32_t interval = 20) {
        auto owned = std::make_unique<TEthernetServerChannel>();
        TEthernetServerChannel& ch = *owned;
        ch.SetName(name);
        ch.SetPort(port);
        ch.SetTimeout(1000);
        // The interval is the line's silence that ends an answer, so each answered exchange lasts
        // at least this long after the last byte.
        ch.SetInterval(interval);
        Channels.Add(std::move(owned));
        auto device = std::make_unique<test::TTestDevice>();
        device->Init();
        // The device keeps to a channel that it does not own, which is why StopRun clears the
        // devices first.
        device->SetChannel(0, &ch);
        Devices.Add(std::move(device));
        return ch;
    }
    void Start() {
        Run = std::make_unique<test::TPollingRun>();
        Channels.Start(Devices);
    }
    // Runs after a failed ASSERT too, so the threads are stopped before the members go. A test
    // that called StopRun itself gets here with empty lists, so a second StopRun must do no harm.
    void TearDown() override { StopRun(); }
    // Ends the run and forgets its channels (a test that runs several in turn).
    void StopRun() {
        // The order matters: the channels stop while the run and the devices still exist, then the
        // devices go, and last the channels that they refer to.
        Channels.Stop();
        Run.reset();
        Devices.Clear();
        Channels.Clear();
    }
    // Returns without waiting; the task belongs to the fixture and stays in place while the
    // channel works on it.
    TChannelTask& Queue(TChannel& ch, const TBytes& request) {
        auto& task = Tasks.emplace_back();
        test::QueueTask(ch, task, request);
        return task;
    }
    // An EXPECT and not an ASSERT, which cannot be used in a function that returns a value. A task
    // that timed out is returned all the same, so the caller's own check then fails as well.
    TChannelTask& Exchange(TChannel& ch, const TBytes& request, int timeoutMs = 3000) {
        auto& task = Queue(ch, request);
        EXPECT_TRUE(test::WaitFinished(task, timeoutMs));
        return task;
    }
    // The same form as the channel's short description, for example "Канал №3 (502)".
    static std::string Desc(const std::string& name, std::uint16_t port) {
        return name + " (" + std::to_string(port) + ")";
    }
    // The log texts are spelled out here and not taken from the program's constants, so a changed
    // wording fails the tests.
    static std::string Opened(const std::string& name, std::uint16_t port) {
        return "Канал \"" + Desc(name, port) + "\": Порт " + std::to_string(port) + " успешно открыт";
    }
    // The peer is the client's own local address and port, which tells apart clients of one
    // channel.
    static std::string Connected(const std::string& peer, const std::string& desc) {
        return "Подключение TCP клиента \"" + peer + "\" к каналу \"" + desc + "\"";
    }
    static std::string Disconnected(const std::string& peer, const std::string& desc) {
        return "Отключение TCP клиента \"" + peer + "\" от канала \"" + desc + "\"";
    }

    // Declared first and so destroyed last: the log capture outlives everything that may still
    // write to it.
    test::TChannelLogCapture Log;
    // A deque, because adding at its end leaves the earlier tasks where they are; the references
    // given to the channel and to the tests would dangle in a vector that grows.
    std::deque<TChannelTask> Tasks;
    TChannelsList Channels;
    TDevicesList Devices;  // before the channels go
    std::unique_ptr<test::TPollingRun> Run;
};

TEST_F(TcpServerChannel, NewChannelDefaultsAndItsKeysRoundTrip) {
    TEthernetServerChannel ch;
    EXPECT_EQ(ch.GetChannelType(), ctEthernetServer);
    EXPECT_EQ(ch.GetPort(), 502);
    EXPECT_EQ(ch.GetTimeout(), 100u);
    EXPECT_EQ(ch.GetInterval(), 0u);
    EXPECT_EQ(ch.GetDelay(), 0u);
    EXPECT_EQ(ch.GetInactiveTime(), 0u);
    ch.SetName("Канал №3");
    EXPECT_EQ(ch.GetShortDescription(), "Канал №3 (502)");
    EXPECT_EQ(ch.GetShortLogInfo(), "*:502");
    EXPECT_EQ(ch.GetChannelTypeString(), "TCP server");

    // Returns the whole document, since the nodes read from it later are only handles into it.
    auto save = [](TEthernetServerChannel& c) {
        auto config = CreateXmlConfig();
        c.SaveSettings(*config->GetRootNode()->AppendNode("channel"));
        return config;
    };
    // Without the new keys set, none of them is written: older files come back as they were.
    auto plain = save(ch);
    const TXmlNode node = XmlConfigDocument(*plain).document_element().child("channel");
    EXPECT_EQ(GetAttributeValue(node, "type"), "tcpserver");
    EXPECT_EQ(GetAttributeValue(node, "port"), "502");
    EXPECT_EQ(GetAttributeValue(node, "inactivetime"), "0");
    for (const char* key : {"bindaddr", "allowlist", "maxclients"}) EXPECT_FALSE(node.attribute(key)) << key;

    ch.SetPort(15021);
    ch.SetInactiveTime(7);
    ch.SetBindAddress("127.0.0.1");
    ch.SetAllowList("10.0.0.0/8; 127.0.0.2");
    ch.SetMaxClients(3);
    auto full = save(ch);
    // Starts from the defaults, and the values set above all differ from them, so each match below
    // must have come through the XML.
    TEthernetServerChannel loaded;
    loaded.LoadSettings(XmlConfigDocument(*full).document_element().child("channel"));
    EXPECT_EQ(loaded.GetName(), "Канал №3");
    EXPECT_EQ(loaded.GetPort(), 15021);
    EXPECT_EQ(loaded.GetInactiveTime(), 7u);
    EXPECT_EQ(loaded.GetBindAddress(), "127.0.0.1");
    EXPECT_EQ(loaded.GetAllowList(), "10.0.0.0/8; 127.0.0.2");
    EXPECT_EQ(loaded.GetMaxClients(), 3u);
    TEthernetServerChannel copy;
    // Copies the settings straight from channel to channel, with no XML between.
    copy.Assign(loaded);
    EXPECT_EQ(copy.GetPort(), 15021);
    EXPECT_EQ(copy.GetAllowList(), loaded.GetAllowList());
    EXPECT_EQ(copy.GetMaxClients(), 3u);
}

TEST(TcpServerAllowList, AddressesAndPrefixes) {
    struct Case {
        std::string List;
        std::string Peer;
        bool Permitted;
    };
    for (const Case& c : std::vector<Case>{
             {"", "192.168.1.1", true},
             {"127.0.0.2", "127.0.0.2", true},
             {"127.0.0.2", "127.0.0.1", false},
             {"10.0.0.0/8;127.0.0.2", "10.200.3.4", true},
             {" 10.0.0.0/8 ; 127.0.0.2 ", "127.0.0.2", true},
             {"10.0.0.0/8", "11.0.0.1", false},
             {"192.168.1.77/24", "192.168.1.3", true},
             {"0.0.0.0/0", "8.8.8.8", true},
             {"127.0.0.1/33;bogus;10.0.0.1/x", "127.0.0.1", false},  // nothing valid: nobody
             {";;", "127.0.0.1", true},                              // no entry at all: everybody
         }) {
        std::uint32_t peer = 0;
        ASSERT_TRUE(platform::ParseIPv4(c.Peer, peer));
        EXPECT_EQ(TAllowList(c.List).Permits(peer), c.Permitted) << '"' << c.List << "\" " << c.Peer;
    }
}

TEST(TcpServerSettingsText, AddressesTheServerCannotUseAreRefusedAndLeaveTheChannelAsItWas) {
    struct Case {
        const char* Key;
        const char* Text;
        const char* Refusal;  // empty: taken
    };
    // The refusal of a list names the one bad entry, not the list. Blanks are accepted around list
    // entries but not around the bind address. For the client limit, 4294967295 is the largest
    // 32-bit value, so 4294967296 must be refused and not wrap to 0.
    for (const Case& c : std::vector<Case>{
             {"bindaddr", "", ""},
             {"bindaddr", "127.0.0.1", ""},
             {"bindaddr", "10.0.0", "\"bindaddr\": \"10.0.0\" не IPv4 адрес"},
             {"bindaddr", "localhost", "\"bindaddr\": \"localhost\" не IPv4 адрес"},
             {"bindaddr", " 127.0.0.1", "\"bindaddr\": \" 127.0.0.1\" не IPv4 адрес"},
             {"allowlist", "", ""},
             {"allowlist", " 10.0.0.0/8 ; 127.0.0.2 ;", ""},
             {"allowlist", "10.0.0.0/8;192.168.1.300",
              "\"allowlist\": \"192.168.1.300\" не IPv4 адрес или подсеть (адрес/длина префикса)"},
             {"allowlist", "10.0.0.0/33",
              "\"allowlist\": \"10.0.0.0/33\" не IPv4 адрес или подсеть (адрес/длина префикса)"},
             {"allowlist", "127.0.0.1/",
              "\"allowlist\": \"127.0.0.1/\" не IPv4 адрес или подсеть (адрес/длина префикса)"},
             {"maxclients", "4", ""},
             {"maxclients", "0", ""},
             {"maxclients", "-1", "\"maxclients\": -1 вне диапазона от 0 до 4294967295"},
             {"maxclients", "4294967296", "\"maxclients\": 4294967296 вне диапазона от 0 до 4294967295"},
             {"maxclients", "два", "\"maxclients\": \"два\" не число"},
             {"nosuchkey", "1", "Нет настройки \"nosuchkey\""},
         }) {
        SCOPED_TRACE(std::string(c.Key) + " \"" + c.Text + "\"");
        EXPECT_EQ(TEthServerSettings::CheckText(c.Key, c.Text), c.Refusal);
        TEthernetServerChannel ch;
        // These three values differ from every accepted text above, so a setting that was taken
        // cannot be mistaken for one left alone.
        ch.SetBindAddress("10.1.1.1");
        ch.SetAllowList("10.1.1.2");
        ch.SetMaxClients(7);
        // The setter must give the same verdict as the check that needs no channel.
        EXPECT_EQ(ch.SetSettingText(c.Key, c.Text), c.Refusal);
        const std::string key = c.Key;
        const bool taken = std::string(c.Refusal).empty();
        EXPECT_EQ(ch.GetBindAddress(), taken && key == "bindaddr" ? c.Text : "10.1.1.1");
        // An accepted list is kept as typed, with its blanks and last semicolon.
        EXPECT_EQ(ch.GetAllowList(), taken && key == "allowlist" ? c.Text : "10.1.1.2");
        // The number is converted only when the text was taken; std::stoul would throw on "два".
        EXPECT_EQ(ch.GetMaxClients(), taken && key == "maxclients" ? std::stoul(c.Text) : 7u);
    }
}

TEST_F(TcpServerChannel, ADialledInClientAnswersAndTasksEndEmptyWithoutOne) {
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №3", port);
    ch.SetBindAddress("127.0.0.1");
    Start();
    const std::string desc = Desc("Канал №3", port);
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №3", port)));

    // Nobody called in yet: the request ends without an answer and goes nowhere.
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecSize(), 0u);
    EXPECT_EQ(ch.GetConnectedState(), csDisconnected);

    {
        // The block ends the client's life on purpose: its destructor closes the connection, and
        // the checks after the block see the hang-up.
        TAnsweringClient client(port, Answers);
        ASSERT_TRUE(client.IsConnected());
        ASSERT_TRUE(Log.WaitFor(Connected(client.GetLocalText(), desc)));
        // The state is waited for on its own, as the log line alone does not prove that it has
        // changed.
        ASSERT_TRUE(WaitUntil([&] { return ch.GetConnectedState() == csConnected; }));
        EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
        EXPECT_EQ(client.GetReceived(), RtuRequest);
        const std::string info = "*:" + std::to_string(port);
        // One line, though two requests were queued by now: the one that found nobody connected
        // wrote no SEND.
        EXPECT_EQ(Log.Count(info + ";SEND;8;01 03 00 00 00 0A C5 CD", "Канал №3"), 1u);
        EXPECT_EQ(
            Log.Count(
                info + ";REC;25;01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16",
                "Канал №3"),
            1u);

        // Too long for the send copy: refused whole, never cut short.
        auto& huge = Exchange(ch, TBytes(TEthernetServerChannel::SendBuffSize + 1, 0x55));
        EXPECT_EQ(huge.GetRecSize(), 0u);
        // 32769 is SendBuffSize + 1, so the limit is 32768 and this request is the shortest one
        // refused.
        EXPECT_EQ(Log.Count("Запрос по каналу \"" + desc + "\" длиной 32769 байт"), 1u);
        EXPECT_EQ(Log.Count(";SEND;"), 1u);
        EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
        // The client must have heard exactly the two short requests; a single byte of the refused
        // one between them would break the comparison.
        TBytes twice = RtuRequest;
        twice.insert(twice.end(), RtuRequest.begin(), RtuRequest.end());
        EXPECT_EQ(client.GetReceived(), twice);
        // The client hangs up.
    }
    ASSERT_TRUE(Log.WaitFor("Отключение TCP клиента"));
    EXPECT_TRUE(WaitUntil([&] { return ch.GetServer()->GetClientsCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return ch.GetConnectedState() == csDisconnected; }));
    // After the hang-up the channel is back where it began: the task still finishes, with nothing
    // received.
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecSize(), 0u);
}

TEST_F(TcpServerChannel, TheTcpThreadSleepsUntilAClientATaskOrAnAnswerComes) {
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №3", port);
    ch.SetBindAddress("127.0.0.1");
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №3", port)));
    TEthernetThread* thread = EthernetThread();
    ASSERT_NE(thread, nullptr);
    // Counts the wake-ups of a 300 ms stretch. Waking every millisecond would give about 300, far
    // over the limit of 3, while a sleep of up to a second gives one at most.
    const auto idle = [&] {
        const std::uint64_t before = thread->GetWakeUps();
        std::this_thread::sleep_for(300ms);
        return thread->GetWakeUps() - before;
    };
    // Listening with nobody called in, then with a client and nothing to ask: nothing is due (the
    // thread's own longest sleep is a second); the old pace woke it every millisecond.
    EXPECT_LE(idle(), 3u);
    TAnsweringClient client(port, Answers);
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return ch.GetConnectedState() == csConnected; }));
    EXPECT_LE(idle(), 3u);

    const std::uint64_t before = thread->GetWakeUps();
    // Five exchanges may cost 25 wake-ups. Each answer is ended by 20 ms of silence, so the five
    // take at least 100 ms, and a thread waking every millisecond would go well past the limit.
    constexpr std::uint64_t Count = 5;
    for (std::uint64_t i = 0; i < Count; ++i) EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
    // Woken by the queued task, then by the answer and the line's silence after it.
    EXPECT_LE(thread->GetWakeUps() - before, Count * 5);
}

TEST_F(TcpServerChannel, EveryClientGetsEveryRequestAndCloseAnswersMakeOne) {
    const std::uint16_t port = test::UnusedTcpPort();
    // The interval of 300 is ten times the 30 ms pause of the second client, so both parts fall
    // into one answer even when the machine is slow.
    auto& ch = AddChannel("Канал №1", port, 300);
    // The answers end by the line's silence; a loaded machine may hold the clients past a second.
    ch.SetTimeout(60000);
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №1", port)));
    const TBytes first = Hex("01 03 04 00 01");
    const TBytes second = Hex("00 02 AA BB");
    TAnsweringClient a(port, [&](const TBytes&) { return first; });
    TAnsweringClient b(port, [&](const TBytes&) {
        // Within the interval of the first part: the same answer.
        std::this_thread::sleep_for(30ms);
        return second;
    });
    // Both must be on the server's list before the first request; a client accepted later would
    // miss it and the comparison of the whole records would fail.
    ASSERT_TRUE(WaitUntil([&] { return ch.GetServer()->GetClientsCount() == 2; }));
    // The expected answer is the 5 bytes of the first client followed by the 4 of the second, 9 in
    // all; the second client's pause fixes that order.
    TBytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const std::vector<TBytes> requests{RtuRequest, Hex("01 06 00 05 00 07 98 09"), TBytes(3000, 0x5A)};
    TBytes sent;
    for (const TBytes& r : requests) {
        EXPECT_EQ(Exchange(ch, r, 60000).GetRecBuff(), both);
        sent.insert(sent.end(), r.begin(), r.end());
    }
    // TCP keeps no message bounds, so each client's record is compared as one stream of all the
    // requests in order.
    EXPECT_EQ(a.GetReceived(), sent);
    EXPECT_EQ(b.GetReceived(), sent);
}

TEST_F(TcpServerChannel, AClientThatStopsReadingIsDroppedAndTheRequestGoesToTheOthersAgain) {
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №1", port, 5);
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №1", port)));
    // Answers throughout, so each exchange ends by its answer and not by the timeout while the
    // other client is stuck.
    TAnsweringClient talker(port, Answers);
    TTcpTestClient stalled(port, {}, 4096);  // reads nothing until it is dropped
    ASSERT_TRUE(stalled.IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return ch.GetServer()->GetClientsCount() == 2; }));
    const std::string dropped = Disconnected(stalled.GetLocalText(), Desc("Канал №1", port));
    // Once the socket buffers are full the rest waits in the server's queue, blocked sends keeping
    // their remainder, until the queue is full too.
    std::vector<TBytes> requests;
    // Stops as soon as the drop is logged; 1000 requests of 32768 bytes, about 32 MB, are the
    // ceiling if it never comes.
    for (int i = 0; i < 1000 && Log.Count(dropped) == 0; ++i) {
        TBytes request(TEthernetServerChannel::SendBuffSize, static_cast<std::uint8_t>(i));
        // The low byte of the number fills the request and the high byte goes first, so no two are
        // alike: number 300 (0x012C) is 0x01 followed by 0x2C throughout. The search for the
        // repeated request below relies on this.
        request[0] = static_cast<std::uint8_t>(i >> 8);
        EXPECT_EQ(Exchange(ch, request).GetRecBuff(), RtuAnswer);
        requests.push_back(std::move(request));
    }
    ASSERT_TRUE(Log.WaitFor(dropped));
    // A full queue is reported as ENOBUFS, once, and the client is then dropped.
    EXPECT_EQ(Log.Count("TCP client \"" + stalled.GetLocalText() +
                        "\" I/O completion error: " + platform::SystemErrorText(ENOBUFS)),
              1u);
    TBytes sent;
    for (const TBytes& r : requests) sent.insert(sent.end(), r.begin(), r.end());
    // What reached the stalled client is what was sent, in order and whole, as far as it went.
    const TBytes got = stalled.Read(sent.size(), 10000);
    ASSERT_GT(got.size(), 0u);
    // Only a leading part is compared, since the drop may have cut the stream in the middle of a
    // request.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    EXPECT_TRUE(stalled.GetPeerClosed());
    // The talker got every request, and the one the stalled client could not take once more.
    const TBytes heard = talker.GetReceived();
    // Exactly one request more than was queued: the repeat.
    ASSERT_EQ(heard.size(), sent.size() + TEthernetServerChannel::SendBuffSize);
    // Ends up as the index of the first request not found at its own place in the talker's record.
    // If request 7 was sent twice, blocks 0 to 7 match and block 8 holds request 7 again, so the
    // count stops at 8 and the repeated one is number 7. If the last request was the repeated one,
    // the loop ends by its size check.
    std::size_t repeated = 0;
    while (repeated < requests.size() &&
           std::equal(requests[repeated].begin(), requests[repeated].end(),
                      heard.begin() + static_cast<long>(repeated * TEthernetServerChannel::SendBuffSize)))
        ++repeated;
    // Protects the index repeated - 1 below, which would wrap round at zero.
    ASSERT_GT(repeated, 0u);
    // Rebuilds the whole expected stream: everything up to the repeated request, that request once
    // more, then the rest.
    TBytes expected(sent.begin(),
                    sent.begin() + static_cast<long>(repeated * TEthernetServerChannel::SendBuffSize));
    expected.insert(expected.end(), requests[repeated - 1].begin(), requests[repeated - 1].end());
    expected.insert(expected.end(),
                    sent.begin() + static_cast<long>(repeated * TEthernetServerChannel::SendBuffSize),
                    sent.end());
    EXPECT_EQ(heard, expected);
}

TEST_F(TcpServerChannel, SilentClientsAreDroppedAfterTheInactivityLimitOnly) {
    // The limit of 2 must drop the silent client; 0 turns the check off.
    for (const std::uint32_t limit : {2u, 0u}) {
        SCOPED_TRACE(limit);
        const std::uint16_t port = test::UnusedTcpPort();
        // The log is not emptied between the rounds, so the channel's name carries the limit and
        // the rounds' lines stay apart.
        auto& ch = AddChannel("Канал №" + std::to_string(limit), port);
        ch.SetInactiveTime(limit);
        Start();
        const std::string desc = Desc(ch.GetName(), port);
        ASSERT_TRUE(Log.WaitFor(Opened(ch.GetName(), port)));
        TAnsweringClient talker(port, Answers);
        TTcpTestClient silent(port);
        ASSERT_TRUE(silent.IsConnected());
        ASSERT_TRUE(Log.WaitFor(Connected(silent.GetLocalText(), desc)));
        // The limit has to be exceeded, so with 2 the message comes at 3 whole seconds.
        const std::string noActivity =
            "No activity from TCP client " + silent.GetLocalText() + ", 3 sec. (более 2)";
        // The talker answers every request, so it is never silent for long.
        const auto until = std::chrono::steady_clock::now() + (limit ? 10s : 4500ms);
        // With no limit the loop runs its full 4.5 seconds, longer than the 3 at which a limit of
        // 2 would have spoken.
        while (std::chrono::steady_clock::now() < until && Log.Count(noActivity) == 0) {
            EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
            std::this_thread::sleep_for(200ms);
        }
        if (limit) {
            ASSERT_EQ(Log.Count(noActivity), 1u);
            EXPECT_TRUE(Log.WaitFor("Forced disconnecting with TCP client " + silent.GetLocalText()));
            EXPECT_TRUE(Log.WaitFor(Disconnected(silent.GetLocalText(), desc)));
            EXPECT_TRUE(silent.WaitClosed(3000));
            EXPECT_EQ(Log.Count("No activity from TCP client " + talker.GetLocalText()), 0u);
            EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
            EXPECT_FALSE(talker.GetClosedByPeer());
        } else {
            EXPECT_EQ(Log.Count("No activity from TCP client " + silent.GetLocalText()), 0u);
            // A wait of 0 only looks at the present state: the client must still be connected.
            EXPECT_FALSE(silent.WaitClosed(0));
        }
        // From here the reference ch is dead; the next round adds a channel of its own on a new
        // port.
        StopRun();
    }
}

TEST_F(TcpServerChannel, ABusyPortIsSaidOnceAndTakenSoonAfterItIsFreed) {
    const std::uint16_t port = test::UnusedTcpPort();
    // Occupies the port before the channel starts, so its first bind must fail.
    test::TPortHolder holder(port);
    ASSERT_TRUE(holder.IsHolding());
    auto& ch = AddChannel("Канал №4", port);
    Start();
    const std::string busy =
        "Канал \"" + Desc("Канал №4", port) + "\": " + platform::SystemErrorText(EADDRINUSE);
    ASSERT_TRUE(Log.WaitFor(busy));
    // Binding is tried again about every second meanwhile; the message stays one line.
    std::this_thread::sleep_for(2500ms);
    // The 2.5 seconds cover about two more attempts, and neither may add a line.
    EXPECT_EQ(Log.Count(busy), 1u);
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecSize(), 0u);
    EXPECT_EQ(ch.GetConnectedState(), csDisconnected);

    holder.Release();
    // Waits for one such line, for up to a minute, as the port may not be free again at once.
    EXPECT_TRUE(Log.WaitFor(Opened("Канал №4", port), 1, 60000));
    TAnsweringClient client(port, Answers);
    ASSERT_TRUE(Log.WaitFor("Подключение TCP клиента"));
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
}

TEST_F(TcpServerChannel, RefusedPeersAreClosedAtOnceAndGetNothing) {
    struct Case {
        std::string AllowList;
        std::uint32_t MaxClients;
        std::string ServedFrom;   // the client that is let in
        std::string RefusedFrom;  // the one that is not, connecting after it
        std::string Reason;
    };
    int n = 0;
    // In the first case the limit of 0 lets the client in, so only the address decides. In the
    // second both come from one address and the single place is already taken.
    for (const Case& c : std::vector<Case>{
             {"127.0.0.2", 0, "127.0.0.2", "127.0.0.1", "адрес не разрешён"},
             {"", 1, "127.0.0.1", "127.0.0.1", "превышено число клиентов (1)"},
         }) {
        SCOPED_TRACE(c.Reason);
        const std::uint16_t port = test::UnusedTcpPort();
        // A number in each name keeps the log counts of the two rounds apart.
        auto& ch = AddChannel("Канал №" + std::to_string(++n), port);
        ch.SetAllowList(c.AllowList);
        ch.SetMaxClients(c.MaxClients);
        Start();
        const std::string desc = Desc(ch.GetName(), port);
        ASSERT_TRUE(Log.WaitFor(Opened(ch.GetName(), port)));
        TAnsweringClient served(port, Answers, c.ServedFrom);
        // The served client must be in before the other dials, or with a limit of 1 the wrong one
        // would get the place.
        ASSERT_TRUE(Log.WaitFor(Connected(served.GetLocalText(), desc)));
        TTcpTestClient refused(port, c.RefusedFrom);
        ASSERT_TRUE(refused.IsConnected());  // the system completes the handshake; the server closes
        EXPECT_TRUE(Log.WaitFor("Отклонено подключение TCP клиента \"" + refused.GetLocalText() +
                                "\" к каналу \"" + desc + "\": " + c.Reason));
        EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
        // Read after the exchange, so an empty result shows that the request did not reach the
        // refused client either.
        EXPECT_TRUE(refused.Read(1, 2000).empty());
        EXPECT_TRUE(refused.GetPeerClosed());
        EXPECT_EQ(served.GetReceived(), RtuRequest);
        // Another refusal for the same reason within the minute is not said again.
        TTcpTestClient again(port, c.RefusedFrom);
        EXPECT_TRUE(again.WaitClosed(3000));
        // Still one line after the second refusal; the text leaves out the peer, so a line about
        // either client would be counted.
        EXPECT_EQ(Log.Count("\" к каналу \"" + desc + "\": " + c.Reason), 1u);
        EXPECT_EQ(Log.Count(Connected(refused.GetLocalText(), desc)), 0u);
        // The refused clients must not stay on the list, where they would use up the limit.
        EXPECT_EQ(ch.GetServer()->GetClientsCount(), 1u);
        StopRun();
    }
}

TEST_F(TcpServerChannel, ANewPortDropsTheClientsAndListensThere) {
    const std::uint16_t oldPort = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №1", oldPort);
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №1", oldPort)));
    TAnsweringClient first(oldPort, Answers);
    ASSERT_TRUE(Log.WaitFor(Connected(first.GetLocalText(), Desc("Канал №1", oldPort))));
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);

    const std::uint16_t newPort = test::UnusedTcpPort();
    ch.SetPort(newPort);  // polling runs: the running channel's settings
    EXPECT_TRUE(Log.WaitFor("Смена настроек в канале " + Desc("Канал №1", newPort)));
    EXPECT_TRUE(Log.WaitFor(Opened("Канал №1", newPort)));
    EXPECT_TRUE(WaitUntil([&] { return first.GetClosedByPeer(); }));
    // The line names the new port although the client came in on the old one: the description has
    // already changed when the old clients are dropped.
    EXPECT_TRUE(Log.WaitFor(Disconnected(first.GetLocalText(), Desc("Канал №1", newPort))));
    // Nothing listens on the old port any more, so the connection is refused.
    EXPECT_FALSE(TTcpTestClient(oldPort).IsConnected());
    TAnsweringClient second(newPort, Answers);
    ASSERT_TRUE(Log.WaitFor(Connected(second.GetLocalText(), Desc("Канал №1", newPort))));
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
}

TEST_F(TcpServerChannel, SignalsAtTheLoopDoNotEndAccepting) {
    // Installed before any signal is sent, because the default action of SIGUSR1 ends the process.
    test::TNoOpSignalHandler handler(SIGUSR1);
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №1", port);
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №1", port)));
    auto* list = dynamic_cast<TTCPServersList*>(TCPServersList());
    ASSERT_NE(list, nullptr);
    // The id is 0 until the loop's thread is running, and there is nothing to signal before that.
    ASSERT_TRUE(WaitUntil([&] { return list->GetLoopThreadId() != 0; }));
    // A signal makes a blocking wait such as epoll_wait return early with EINTR; a loop that took
    // this for a failure would end and the client below would not be accepted.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(test::SignalThread(list->GetLoopThreadId(), SIGUSR1));
        std::this_thread::sleep_for(1ms);
    }
    TAnsweringClient client(port, Answers);
    ASSERT_TRUE(Log.WaitFor("Подключение TCP клиента"));
    EXPECT_EQ(Exchange(ch, RtuRequest).GetRecBuff(), RtuAnswer);
    EXPECT_EQ(Log.Count("TCP server list error"), 0u);
}

TEST_F(TcpServerChannel, ClientsComingAndGoingWhilePollingLeaveNothingBehind) {
    const std::uint16_t port = test::UnusedTcpPort();
    auto& ch = AddChannel("Канал №1", port, 5);
    // Short, because many requests here meet no client that answers and would otherwise hold the
    // poller for the fixture's 1000 ms.
    ch.SetTimeout(50);
    Start();
    ASSERT_TRUE(Log.WaitFor(Opened("Канал №1", port)));
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        // The poller has tasks of its own, so the fixture's deque is not touched from two threads.
        std::deque<TChannelTask> tasks;
        while (!stop.load()) {
            auto& task = tasks.emplace_back();
            test::QueueTask(ch, task, RtuRequest);
            test::WaitFinished(task, 3000);
        }
    });
    std::vector<std::thread> clients;
    // Half of the 50 clients answer and stay between 23 and 167 ms; the other half leave within 48
    // ms after part of an answer. Their lives overlap, so connects, drops and exchanges mix.
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([port, i] {
            if (i % 2) {
                TAnsweringClient client(port, Answers);
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + i * 3));
            } else {
                TTcpTestClient client(port);
                client.Write(Hex("01 03 02"));  // half an answer, then gone
                std::this_thread::sleep_for(std::chrono::milliseconds(i));
            }
        });
    for (auto& t : clients) t.join();
    stop.store(true);
    // Joined before the checks, so no request is in progress when the client list is read.
    poller.join();
    EXPECT_TRUE(WaitUntil([&] { return ch.GetServer()->GetClientsCount() == 0; }));
    EXPECT_EQ(Log.Count("Подключение TCP клиента"), 50u);
    EXPECT_TRUE(Log.WaitFor("Отключение TCP клиента", 50));
}

TEST_F(TcpServerChannel, WithoutAnEpollSetEachChannelSaysWhyOnce) {
    std::vector<TEthernetServerChannel*> started;
    for (const char* name : {"A", "B"}) {
        auto& ch = AddChannel(name, test::UnusedTcpPort());
        ch.Start();  // outside a run: the test hands the servers to its own list
        started.push_back(&ch);
    }
    // The process is out of descriptors when the run starts.
    class TOutOfFiles : public TTCPServersList {
        // Stands in for the failing system call: the list gets an error number and has no loop to
        // run.
        int OpenLoop() override { return EMFILE; }
    } list;
    for (auto* ch : started) list.AddServer(ch->GetServer());
    list.Start();
    const std::string text = platform::SystemErrorText(EMFILE);
    // Start itself does not throw; the reason is kept as the list's last error.
    EXPECT_EQ(list.GetLastError(), text);
    EXPECT_EQ(Log.Count(fmt::sprintf(TCPServerTexts::ListError, text)), 1u);
    for (auto* ch : started) {
        // Every channel repeats the reason under its own description, so two channels give two
        // lines besides the list's one.
        EXPECT_EQ(
            Log.Count(fmt::sprintf(EthernetServerTexts::ServerMessage, ch->GetShortDescription(), text)), 1u)
            << ch->GetName();
        EXPECT_FALSE(ch->GetServer()->GetBinded());
    }
    // Stopping must also work on a list whose loop never opened.
    list.Stop();
}

}  // namespace
}  // namespace orvik
