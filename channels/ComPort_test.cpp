/*
 * Tests the serial channel and its driver on pseudo-terminal pairs, with the test playing the
 * device on the other end. A typical exchange queues a task, reads the request from the pty,
 * writes an answer and waits for the task to finish; the captured log then shows what was sent,
 * received and reported. The fixture starts the channel with the settings it needs and tears it
 * down again, while the last two tests use a channel or driver without a thread. Waits of 60000 ms
 * are upper bounds for a loaded machine, not expected times.
 */
#include "channels/ComPort.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "channels/testing/ChannelTestSupport.h"
#include "foundation/OSUnit.h"
#include "platform/KeyStore.h"
#include "tests/support/TestPeers.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Hex;
using test::TPtyPair;

// Eight bytes, hence the SEND;8 records that the tests look for. The channel passes the bytes on
// without interpreting them.
const auto Request = Hex("01 03 00 00 00 0A C5 CD");
// 25 bytes, longer than the 8-byte buffer used in the driver test, where the surplus matters.
const auto Answer = Hex("01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16");

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "Канал №1" on a pty with timeout 1000, interval 4, delay 10, started under a polling run.
class SerialChannel : public ::testing::Test {
protected:
    // The settings are made before Start, because a run begins from the configured ones. An empty
    // port stands for the pty's slave side.
    void StartChannel(std::uint32_t interval = 4, std::uint32_t delay = 10, const std::string& port = {}) {
        Channel.SetName("Канал №1");
        Channel.SetPortName(port.empty() ? Pty.GetSlavePath() : port);
        Channel.SetTimeout(1000);
        Channel.SetInterval(interval);
        Channel.SetDelay(delay);
        Run = std::make_unique<test::TPollingRun>();
        Channel.Start();
        Devices = std::make_unique<test::TDueTimeReporter>(Channel);
    }
    // Undoes StartChannel in reverse, since Devices refers to the channel. One test also calls
    // this in its loop, the first time before anything was started, so it has to work on a stopped
    // channel and null pointers.
    void TearDown() override {
        Devices.reset();
        Channel.Stop();
        Run.reset();
    }
    // Tasks outlive the channel's run, as a device's own tasks do.
    TChannelTask& NewTask() { return Tasks.emplace_back(); }
    std::string Desc() const { return "Канал №1 (" + Pty.GetSlavePath() + ")"; }

    // Declared before the channel, so the capture exists for the channel's whole life.
    test::TChannelLogCapture Log;
    TPtyPair Pty;
    TSerialChannel Channel;
    std::unique_ptr<test::TPollingRun> Run;
    std::unique_ptr<test::TDueTimeReporter> Devices;
    // A deque keeps references to its elements valid when more are appended, which NewTask relies
    // on.
    std::deque<TChannelTask> Tasks;
    // Initialised through NewTask, so it must stay declared after Tasks.
    TChannelTask& Task = NewTask();
};

TEST_F(SerialChannel, ReadTaskGetsTheWholeAnswerAndTheExchangeIsLogged) {
    StartChannel();
    test::QueueTask(Channel, Task, Request);
    ASSERT_EQ(Pty.Read(Request.size(), 60000), Request);
    Pty.Write(Answer);
    ASSERT_TRUE(test::WaitFinished(Task, 60000));
    // The whole answer in one buffer shows that the receive passes did not split it.
    EXPECT_EQ(Task.GetRecBuff(), Answer);
    EXPECT_FALSE(Task.GetActive());
    EXPECT_TRUE(Channel.GetReadQueue().GetIsEmpty());

    const std::string port = Pty.GetSlavePath();
    EXPECT_EQ(Log.Count(port + ";SEND;8;01 03 00 00 00 0A C5 CD", "Канал №1"), 1u);
    EXPECT_EQ(
        Log.Count(port + ";REC;25;01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 8F 16",
                  "Канал №1"),
        1u);
    EXPECT_EQ(Log.Count("Запуск потока канала \"" + Desc() + "\""), 1u);
    // Stopped here rather than in TearDown so that the closing lines can be checked; the second
    // Stop must then do no harm.
    Channel.Stop();
    EXPECT_EQ(Log.Count("Останов потока канала \"" + Desc() + "\""), 1u);
    EXPECT_EQ(Log.Count("Закрытие COM порта для канала: " + Desc()), 1u);
}

TEST_F(SerialChannel, SilenceOfTheIntervalEndsTheAnswer) {
    // A gap well inside the interval joins the two parts; one well past it ends the answer. Both
    // margins leave room for a loaded machine's scheduling of either side.
    struct Case {
        std::uint32_t IntervalMs;
        int GapMs;
        std::size_t Expected;
    };
    // With interval 1000 a gap of 5 ms joins both parts to 6 bytes; with interval 20 a gap of 500
    // ms leaves the first 3.
    for (const Case c : {Case{1000, 5, 6}, Case{20, 500, 3}}) {
        // Ends the previous run so that the next one starts with its own interval.
        TearDown();
        StartChannel(c.IntervalMs);
        // Each case takes a fresh task, so the result of the earlier case cannot satisfy the wait.
        TChannelTask& task = NewTask();
        test::QueueTask(Channel, task, Request);
        ASSERT_EQ(Pty.Read(Request.size(), 60000), Request);
        Pty.Write(Hex("01 02 03"));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
        Pty.Write(Hex("04 05 06"));
        ASSERT_TRUE(test::WaitFinished(task, 60000));
        EXPECT_EQ(task.GetRecSize(), c.Expected) << "gap " << c.GapMs;
    }
}

TEST_F(SerialChannel, SilentPeerEndsTheTaskEmptyAfterTheTimeout) {
    StartChannel();
    test::QueueTask(Channel, Task, Request);
    ASSERT_TRUE(test::WaitFinished(Task, 60000));
    EXPECT_EQ(Task.GetRecSize(), 0u);
    const auto sends = Log.Find(";SEND;8;");
    ASSERT_EQ(sends.size(), 1u);
    const long waited = Ms(Clock::now() - sends[0].Time);
    // The record is logged before the write and the timeout of 1000 starts after it, so 950 leaves
    // some room for clock differences. The upper bound is loose for slow machines.
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(Log.Count(";REC;"), 0u) << "no bytes, no record";
}

TEST_F(SerialChannel, WritesGoFirstAndTheDelayFollowsTheAnswer) {
    StartChannel(4, 150);
    TChannelTask& read = NewTask();
    TChannelTask& write = NewTask();
    {
        // Both queued before the channel may look: as a device that queues a write behind a read.
        auto locks = Channel.LockQueues();
        test::QueueTask(Channel, read, Hex("01 03 00 00 00 01 84 0A"));
        // The last argument marks this task as a write. It is queued second but has to reach the
        // line first.
        test::QueueTask(Channel, write, Hex("01 06 00 01 00 03 98 0B"), true);
    }
    EXPECT_EQ(Pty.Read(8, 60000), Hex("01 06 00 01 00 03 98 0B"));
    Pty.Write(Hex("01 06 00 01 00 03 98 0B"));
    EXPECT_EQ(Pty.Read(8, 60000), Hex("01 03 00 00 00 01 84 0A"));
    Pty.Write(Hex("01 03 02 00 07 F9 86"));
    ASSERT_TRUE(test::WaitFinished(read, 60000));
    // No wait is needed: the channel works on one task at a time, so the write was finished before
    // the read was sent.
    ASSERT_TRUE(write.GetFinished());
    EXPECT_EQ(write.GetRecSize(), 8u);
    EXPECT_EQ(read.GetRecSize(), 7u);

    const auto recs = Log.Find(";REC;");
    const auto sends = Log.Find(";SEND;");
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_EQ(sends.size(), 2u);
    // The first answer belongs to the write and the second request to the read. The check allows
    // 149 for a delay of 150, because Ms cuts off fractions of a millisecond.
    EXPECT_GE(Ms(sends[1].Time - recs[0].Time), 149) << "the next request came before the delay";
}

// With release on, a port no device needs is let go and opened again for the next task.
TEST_F(SerialChannel, AnIdlePortIsReleasedAndOpenedAgainForTheNextTask) {
    // Set before the start so that the run begins with release switched on.
    Channel.SetEnableDisconnect(true);
    StartChannel();
    test::QueueTask(Channel, Task, Request);
    ASSERT_EQ(Pty.Read(Request.size(), 60000), Request);
    Pty.Write(Answer);
    ASSERT_TRUE(test::WaitFinished(Task, 60000));
    Devices.reset();  // no device is due any more
    ASSERT_TRUE(Log.WaitFor("Освобождение канала \"" + Desc() + "\"", 1, 60000));
    // The line is logged before the port closes.
    EXPECT_TRUE(
        test::WaitUntil([&] { return Channel.GetConnectedState() == csPending; }, std::chrono::seconds(60)));
    // No new Start is made: queueing a task must be enough to bring the port back.
    TChannelTask& next = NewTask();
    test::QueueTask(Channel, next, Request);
    ASSERT_EQ(Pty.Read(Request.size(), 60000), Request);
    Pty.Write(Answer);
    ASSERT_TRUE(test::WaitFinished(next, 60000));
    EXPECT_EQ(next.GetRecBuff(), Answer);
    // Releasing and reopening is normal operation and must not be reported as an error.
    EXPECT_EQ(Log.Count("Ошибка:"), 0u);
}

TEST_F(SerialChannel, MissingPortIsLoggedOnceAndQueuedTasksEndEmpty) {
    const std::string missing = "/dev/orvik-no-such-port";
    StartChannel(4, 10, missing);
    test::QueueTask(Channel, Task, Request);
    const auto queued = Clock::now();
    ASSERT_TRUE(test::WaitFinished(Task, 60000));
    // The task must end without an answer even though its request never reached a line, and
    // without waiting for the port to appear.
    EXPECT_LT(Ms(Clock::now() - queued), 2500);
    EXPECT_EQ(Task.GetRecSize(), 0u);
    EXPECT_EQ(Task.GetSendTime(), 1);
    std::this_thread::sleep_for(3s);  // three more attempts to open
    // A task queued while the port is already known to be missing has to end as well, not just the
    // one waiting at the first attempt.
    TChannelTask& late = NewTask();
    test::QueueTask(Channel, late, Request);
    EXPECT_TRUE(test::WaitFinished(late, 60000));
    EXPECT_EQ(Log.Count("Канал \"Канал №1 (" + missing + ")\". Ошибка: No such file or directory"), 1u);
    // The broader match also rules out an error line with a different text.
    EXPECT_EQ(Log.Count("Ошибка:"), 1u);
}

// Reads the speed through a second descriptor. Terminal settings belong to the device and not to
// the descriptor, so this sees what the channel applied. O_NOCTTY keeps the pty from becoming the
// test's controlling terminal.
std::uint32_t LineSpeed(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // Zeroed, so a failed query returns 0 and cannot match an expected speed.
    struct termios2 tio {};
    ::ioctl(fd, TCGETS2, &tio);
    ::close(fd);
    return tio.c_ospeed;
}

TEST_F(SerialChannel, RunningSettingsChanges) {
    StartChannel();
    // Takes the pty as a parameter because the test moves the channel to a second one.
    auto exchange = [&](TPtyPair& pty) {
        TChannelTask& task = NewTask();
        test::QueueTask(Channel, task, Request);
        EXPECT_EQ(pty.Read(Request.size(), 3000), Request);
        pty.Write(Answer);
        EXPECT_TRUE(test::WaitFinished(task, 60000));
    };
    exchange(Pty);
    EXPECT_EQ(LineSpeed(Pty.GetSlavePath()), 9600u);

    // A new speed is applied at the next send; the port stays open.
    Channel.SetBaudRate(19200);
    // Waiting for this line makes sure the thread has taken the new speed before the next request
    // is queued.
    ASSERT_TRUE(Log.WaitFor("Смена настроек в канале " + Desc()));
    exchange(Pty);
    EXPECT_EQ(LineSpeed(Pty.GetSlavePath()), 19200u);
    EXPECT_EQ(Log.Count("Закрытие COM порта"), 0u);

    // A new port closes the old one; the next request goes out on the new one.
    TPtyPair other;
    Channel.SetPortName(other.GetSlavePath());
    // The pattern stops before the channel's description, so it does not depend on which port name
    // is shown there.
    ASSERT_TRUE(Log.WaitFor("Закрытие COM порта для канала: "));
    exchange(other);
    EXPECT_EQ(Log.Count(other.GetSlavePath() + ";SEND;8;"), 1u);
    // Two exchanges ran on the first pty, at 9600 and at 19200; the third must not appear here.
    EXPECT_EQ(Log.Count(Pty.GetSlavePath() + ";SEND;8;"), 2u);

    // What a run changed is not kept: the next start takes the configured settings again.
    Devices.reset();
    // A full stop and start, since the configured settings are taken up at the start of a run.
    Channel.Stop();
    Channel.Start();
    EXPECT_EQ(Channel.GetPortName(), Pty.GetSlavePath());
    EXPECT_EQ(Channel.GetBaudRate(), 9600u);
}

TEST_F(SerialChannel, PortNamesFromOtherSystemsGoThroughAliases) {
    // Without this alias COM7 would resolve to /dev/ttyS6. The lower-case com7 below must find it
    // too.
    ASSERT_TRUE(MachineKeys().WriteString(SerialPortAliasesKey, "COM7", Pty.GetSlavePath()));
    struct Case {
        std::string Name, Path;
    };
    for (const Case& c : {Case{"/dev/ttyUSB0", "/dev/ttyUSB0"}, Case{"COM3", "/dev/ttyS2"},
                          Case{"\\\\.\\COM12", "/dev/ttyS11"}, Case{"com7", Pty.GetSlavePath()},
                          Case{"ttyACM0", "/dev/ttyACM0"}})
        EXPECT_EQ(ResolveSerialPortName(c.Name), c.Path) << c.Name;

    // A pty has no modem lines: the port stays usable and that is said once.
    Channel.SetRTSMode(1);
    StartChannel(4, 10, "COM7");
    // Two exchanges, so that a note or mapping logged with every send would be counted twice.
    for (int i = 0; i < 2; ++i) {
        TChannelTask& task = NewTask();
        test::QueueTask(Channel, task, Request);
        ASSERT_EQ(Pty.Read(Request.size(), 60000), Request);
        Pty.Write(Answer);
        ASSERT_TRUE(test::WaitFinished(task, 60000));
        EXPECT_EQ(task.GetRecBuff(), Answer);
    }
    // Traffic is logged under the configured name and not under the resolved path.
    EXPECT_EQ(Log.Count("COM7;SEND;8;"), 2u) << "the stored name is never rewritten";
    EXPECT_EQ(Log.Count("Порт COM7 открывается как " + Pty.GetSlavePath()), 1u);
    EXPECT_EQ(Log.Count("линии RTS/DTR порта недоступны"), 1u);
    EXPECT_EQ(Channel.GetPortName(), "COM7");
}

TEST(SerialChannelSettings, ConfigurationKeys) {
    TXmlDocument doc;
    // Interval and delay are left out on purpose, to show the defaults that loading supplies.
    LoadXmlText(
        doc,
        "<channel type=\"serial\" name=\"Линия 2\" port=\"COM4\" baud=\"19200\" byte=\"9\" parity=\"2\" "
        "bits=\"2\" rts=\"3\" dtr=\"1\" cts=\"-1\" dsr=\"0\" enabledisc=\"1\" timeout=\"500\" "
        "description=\"основная\"/>");
    TSerialChannel channel;
    channel.LoadSettings(doc.child("channel"));
    EXPECT_EQ(channel.GetName(), "Линия 2");
    EXPECT_EQ(channel.GetPortName(), "COM4");
    EXPECT_EQ(channel.GetBaudRate(), 19200u);
    EXPECT_EQ(channel.GetByteSize(), 8) << "9 data bits load as 8";
    EXPECT_EQ(channel.GetParity(), 2);
    EXPECT_EQ(channel.GetStopBits(), 2);
    EXPECT_EQ(channel.GetRTSMode(), 3);
    EXPECT_EQ(channel.GetDTRMode(), 1);
    // The text -1 loads as true, not just 1.
    EXPECT_TRUE(channel.GetCTSEnable());
    EXPECT_FALSE(channel.GetDSREnable());
    EXPECT_TRUE(channel.GetEnableDisconnect());
    EXPECT_EQ(channel.GetTimeout(), 500u);
    EXPECT_EQ(channel.GetInterval(), 4u);
    // Absent from the node, so the default of the settings table applies; the fresh channel below
    // has 0.
    EXPECT_EQ(channel.GetDelay(), 10u);

    auto config = CreateXmlConfig();
    channel.SaveSettings(*config->GetRootNode());
    std::vector<std::string> keys;
    for (const auto& a : XmlConfigDocument(*config).child("root").attributes()) keys.push_back(a.name());
    // The order matters as well as the names: common keys, then type, then the serial keys, with
    // enabledisc at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "timeout", "delay", "interval", "enableopc",
                                              "description", "enable_poll", "type", "port", "baud", "byte",
                                              "parity", "bits", "rts", "dtr", "cts", "dsr", "enabledisc"}));

    // Never loaded, so it shows the values set by the constructor.
    TSerialChannel fresh;
    EXPECT_EQ(fresh.GetPortName(), "COM1");
    EXPECT_EQ(fresh.GetTimeout(), 1000u);
    EXPECT_EQ(fresh.GetDelay(), 0u);
}

TEST(ComPortDriver, SendReceiveNeverWritesPastTheCallersBuffer) {
    TPtyPair pty;
    TComPortDriver driver;
    driver.SetPortName(pty.GetSlavePath());
    driver.SetTimeout(1000);
    ASSERT_TRUE(driver.OpenPort()) << driver.GetLastErrorText();
    // The device side needs its own thread, because SendReceive blocks until the answer comes.
    std::thread device([&] {
        pty.Read(Request.size(), 3000);
        pty.Write(Answer);
    });
    // The filler differs from the answer's ninth byte, so a write beyond the span would show.
    std::vector<std::uint8_t> buffer(10, 0xEE);
    // The span offers 8 of the 10 bytes while 25 arrive, so the read must stop when it is full.
    EXPECT_EQ(driver.SendReceive(Request, std::span(buffer).first(8)), 8u);
    device.join();
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 8),
              std::vector<std::uint8_t>(Answer.begin(), Answer.begin() + 8));
    EXPECT_EQ(buffer[8], 0xEE);
    driver.ClosePort();
    EXPECT_EQ(driver.SendReceive(Request, buffer), 0u) << "a closed port answers nothing";
}

}  // namespace
}  // namespace orvik
