/*
 * Tests the hidden settings devices against four real channel objects, one of each kind, with a
 * pseudo-terminal as the serial line. The fixture fills the configured settings while polling is
 * off and then switches it on, after which the same getters and setters work on the current
 * settings. A write goes through the device's queue: one step applies it to the channel, the next
 * hands out its results, and the tests then compare channel, tag and log. Two tests leave that
 * path, one by stopping the device with a write still queued, the other by letting the processing
 * thread do the stepping. The last test checks host texts without a device.
 */
#include "channels/ChannelsDevice.h"

#include <gtest/gtest.h>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "channels/SNMPChannel.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPeers.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

// The channels as a run sees them: setters and getters work on the current settings.
class ChannelsDevice : public ::testing::Test {
protected:
    // The setters come before SetPollingRunning(true), so their values land in the configured
    // settings. Moved below it they would change the current ones only, and a new device, which
    // reads the configured settings, would not show them.
    ChannelsDevice() {
        Serial.SetName("Канал №1");
        Serial.SetPortName(Line.GetSlavePath());
        Serial.SetTimeout(1000);
        Serial.SetDelay(10);
        Serial.SetBaudRate(19200);
        Serial.SetParity(2);
        Tcp.SetName("K2");
        Tcp.SetHost("127.0.0.1");
        Tcp.SetPort(502);
        Tcp.SetInactiveTime(30);
        Server.SetName("K3");
        Server.SetPort(4001);
        Server.SetInactiveTime(120);
        Snmp.SetName("K4");
        SetPollingRunning(true);
    }
    // Runs before the channel members are destroyed, so the process-wide polling state does not
    // stay on for the next test.
    ~ChannelsDevice() override { SetPollingRunning(false); }

    // Keeps the order of the device's tag list, which the table order test relies on.
    static std::vector<TTag*> Tags(TDevice& device) {
        std::vector<TTag*> tags;
        for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
            tags.push_back(device.GetTags().GetItem(static_cast<long>(i)));
        return tags;
    }
    static std::vector<std::string> Names(TDevice& device) {
        std::vector<std::string> names;
        for (TTag* tag : Tags(device)) names.push_back(tag->GetName());
        return names;
    }
    // Gives null for an unknown name. Write passes the result on unchecked, so the names given to
    // it must be tags the device has.
    static TTag* Find(TDevice& device, const std::string& name) {
        for (TTag* tag : Tags(device))
            if (tag->GetName() == name) return tag;
        return nullptr;
    }
    // A client's write of one or more tags, applied in the device's step and answered in the next.
    static std::vector<HRESULT> Write(TDevice& device,
                                      const std::vector<std::pair<std::string, TVariant>>& values) {
        // The pairs keep the caller's order, so result number i below belongs to value number i.
        std::vector<std::pair<TTag*, TVariant>> writes;
        for (const auto& [name, value] : values) writes.emplace_back(Find(device, name), value);
        auto task = test::QueueTagWrites(device, writes);
        // ProcessQueue returns false in both steps because the device never has an exchange in
        // flight. The task must still be unanswered after the first step, although its values are
        // already applied: the results go out at the start of the next one. A single step would
        // leave the task in the queue.
        EXPECT_FALSE(device.ProcessQueue());
        EXPECT_FALSE(task->GetReady());
        EXPECT_FALSE(device.ProcessQueue());
        EXPECT_TRUE(task->GetReady());
        EXPECT_EQ(device.GetWriteTasksCount(), 0u);
        std::vector<HRESULT> results;
        for (std::size_t i = 0; i < task->GetResultsCount(); ++i)
            results.push_back(task->GetWriteTask(i).Error);
        return results;
    }

    // Declared before Serial and therefore destroyed after it: the terminal outlives the channel
    // that names its path.
    test::TPtyPair Line;
    TSerialChannel Serial;
    TEthernetChannel Tcp;
    TEthernetServerChannel Server;
    TSNMPChannel Snmp;
};

TEST_F(ChannelsDevice, EachKindPublishesItsSettingsInTableOrderFromTheConfiguredValues) {
    // What a past run wrote is in the current settings; a new run's device shows the configured ones.
    Serial.SetTimeout(500);
    struct Case {
        TChannel* Channel;
        std::vector<std::string> Names;
    };
    const std::vector<std::string> common{ChannelDeviceTags::Timeout, ChannelDeviceTags::Delay,
                                          ChannelDeviceTags::Interval, ChannelDeviceTags::Enable};
    // Puts a kind's own names behind the four common ones, as the kinds' PrepareTags do. For the
    // server channel this gives Timeout, Delay, Interval, Enable, Port, InactivePeriod.
    auto with = [&](std::vector<std::string> own) {
        std::vector<std::string> all = common;
        all.insert(all.end(), own.begin(), own.end());
        return all;
    };
    for (const Case& c : std::vector<Case>{
             {&Serial, with({ChannelDeviceTags::COM, ChannelDeviceTags::BaudRate, ChannelDeviceTags::Parity,
                             ChannelDeviceTags::StopBits, ChannelDeviceTags::RTSMode,
                             ChannelDeviceTags::DTRMode, ChannelDeviceTags::CTSEnable,
                             ChannelDeviceTags::DSREnable, ChannelDeviceTags::EnableDisconnect})},
             {&Tcp,
              with({ChannelDeviceTags::Host, ChannelDeviceTags::Port, ChannelDeviceTags::ReconnectPeriod,
                    ChannelDeviceTags::InactiveTime, ChannelDeviceTags::EnableDisconnect})},
             {&Server, with({ChannelDeviceTags::Port, ChannelDeviceTags::InactivePeriod})},
             {&Snmp, common},
         }) {
        std::unique_ptr<TChannelDevice> device = CreateChannelDevice(*c.Channel);
        ASSERT_TRUE(device);
        // Compares whole lists, so a missing, an extra or a misplaced tag fails alike.
        EXPECT_EQ(Names(*device), c.Names);
        // The channel's name goes in as it is, spaces and non-Latin letters included:
        // "_System.Channels.Канал №1".
        EXPECT_EQ(device->GetName(), "_System.Channels." + c.Channel->GetName());
        EXPECT_EQ(device->GetDeviceType(), dtChannel);
        EXPECT_TRUE(device->GetHidden());
        EXPECT_TRUE(device->GetDisableSaveSettings());
        std::string type;
        device->GetDeviceTypeString(type);
        EXPECT_EQ(type, "Channel settings device");
        EXPECT_TRUE(device->GetSystemTags().GetIsEmpty());
        for (TTag* tag : Tags(*device)) {
            // The group is part of the path, as in "_System.Channels.K2.Settings.Port".
            EXPECT_EQ(tag->GetFullName(), device->GetName() + ".Settings." + tag->GetName());
            EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
            EXPECT_EQ(tag->GetAccessType(), TTagAccessType::atFull);
            // The write value starts equal to the shown value. The refusal checks of the next test
            // count on it: a refused write must put back exactly this pair.
            EXPECT_TRUE(VarSameValue(tag->GetWriteValue(), tag->GetValue())) << tag->GetName();
        }
    }

    struct Value {
        TChannel* Channel;
        const char* Name;
        TVariant Shown;
        TVarType Type;
        const char* Description;
    };
    // The number types follow the width of the setting: a byte for the parity, a word for the TCP
    // port, a long word for times and speed. The fixture sets neither ReconnectPeriod nor
    // EnableDisconnect, so 30000 and false are the channels' own defaults.
    for (const Value& v : std::vector<Value>{
             {&Serial, ChannelDeviceTags::Timeout, TVariant(1000u), varLongWord,
              "Время ожидания ответа от устройства, мс"},
             {&Serial, ChannelDeviceTags::Delay, TVariant(10u), varLongWord,
              "Задержка перед оправкой следующей команды, мс"},
             {&Serial, ChannelDeviceTags::Enable, TVariant(true), varBoolean, "Разрешить опрос устройств"},
             {&Serial, ChannelDeviceTags::COM, TVariant(Line.GetSlavePath()), varOleStr,
              "Название COM порта (как в диспетчере устройств)"},
             {&Serial, ChannelDeviceTags::BaudRate, TVariant(19200u), varLongWord, "Скорость передачи"},
             {&Serial, ChannelDeviceTags::Parity, TVariant(std::uint8_t{2}), varByte, "Бит паритета"},
             {&Serial, ChannelDeviceTags::EnableDisconnect, TVariant(false), varBoolean,
              "Закрывать порт, если не используется"},
             {&Tcp, ChannelDeviceTags::Host, TVariant("127.0.0.1"), varOleStr, "Имя хоста или IP адрес"},
             {&Tcp, ChannelDeviceTags::Port, TVariant(std::uint16_t{502}), varWord, "Порт подключения"},
             {&Tcp, ChannelDeviceTags::ReconnectPeriod, TVariant(30000u), varLongWord,
              "Период соединения, мс"},
             {&Tcp, ChannelDeviceTags::InactiveTime, TVariant(30u), varLongWord, "Время неактивности, сек"},
             {&Tcp, ChannelDeviceTags::EnableDisconnect, TVariant(false), varBoolean,
              "Разрывать соединение, если не используется"},
             {&Server, ChannelDeviceTags::InactivePeriod, TVariant(120u), varLongWord,
              "Период неактивности, сек"},
         }) {
        std::unique_ptr<TChannelDevice> device = CreateChannelDevice(*v.Channel);
        TTag* tag = Find(*device, v.Name);
        ASSERT_NE(tag, nullptr) << v.Name;
        // Checked apart from the value, because VarSameValue also matches across types: the next
        // test expects it to find the number 750 equal to the text "750".
        EXPECT_EQ(tag->GetVarType(), v.Type) << v.Name;
        EXPECT_TRUE(VarSameValue(tag->GetValue(), v.Shown)) << v.Name << " " << VarToStr(tag->GetValue());
        EXPECT_EQ(tag->GetDescription(), v.Description);
    }
}

TEST_F(ChannelsDevice, GoodWritesReachTheRunningChannelAndBadOnesFailWithoutChangingAnything) {
    test::TLogCaptureScope logs;
    // A second terminal, so that the good write to COM names a real line other than the one
    // already configured.
    test::TPtyPair other;
    auto serial = CreateChannelDevice(Serial);
    auto tcp = CreateChannelDevice(Tcp);
    auto server = CreateChannelDevice(Server);
    serial->Start(false);
    tcp->Start(false);
    server->Start(false);
    // Setting is a function and not a stored value because it is called both before and after the
    // write, to see what the channel itself holds each time.
    struct Case {
        TChannelDevice* Device;
        const char* Name;
        TVariant Written;
        bool Good;
        std::function<TVariant()> Setting;  // the channel's current value of the setting
    };
    // The getters return integers of different widths; widening them all to 64 bits gives one kind
    // of variant to compare.
    auto u = [](auto v) { return TVariant(static_cast<std::uint64_t>(v)); };
    const auto timeout = [&] { return u(Serial.GetTimeout()); };
    const auto port = [&] { return u(Tcp.GetPort()); };
    const auto host = [&] { return TVariant(Tcp.GetHost()); };
    const auto com = [&] { return TVariant(Serial.GetPortName()); };
    // The cases run in order on the same channels, so each starts from what the earlier ones left.
    // Timeout goes to 500, then to 750 from a text, and the refusals of "abc", 0, 600001 and null
    // must all leave 750. Several pairs sit at the edge of a range: parity 4 is taken and 5
    // refused, RTSMode 3 is taken and 4 refused, 86400 seconds are taken and 86401 refused. Port
    // ends at 1502, which a check after the loop uses.
    const std::vector<Case> cases{
        {serial.get(), ChannelDeviceTags::Timeout, TVariant(500), true, timeout},
        {serial.get(), ChannelDeviceTags::Timeout, TVariant("750"), true, timeout},
        {serial.get(), ChannelDeviceTags::Timeout, TVariant("abc"), false, timeout},
        {serial.get(), ChannelDeviceTags::Timeout, TVariant(0), false, timeout},
        {serial.get(), ChannelDeviceTags::Timeout, TVariant(600001), false, timeout},
        {serial.get(), ChannelDeviceTags::Timeout, TVariant::Null(), false, timeout},
        {serial.get(), ChannelDeviceTags::Delay, TVariant(0), true, [&] { return u(Serial.GetDelay()); }},
        {serial.get(), ChannelDeviceTags::Interval, TVariant(-1), false,
         [&] { return u(Serial.GetInterval()); }},
        {serial.get(), ChannelDeviceTags::Enable, TVariant("maybe"), false,
         [&] { return TVariant(Serial.GetEnableDevices()); }},
        {serial.get(), ChannelDeviceTags::COM, TVariant("/etc/passwd"), false, com},
        {serial.get(), ChannelDeviceTags::COM, TVariant("/dev/null"), false,
         com},  // a character device, but no terminal
        {serial.get(), ChannelDeviceTags::COM, TVariant("/dev/nonexistent-port"), false, com},
        {serial.get(), ChannelDeviceTags::COM, TVariant("/dev/ptmx"), false,
         com},  // terminals, but no line of their own
        {serial.get(), ChannelDeviceTags::COM, TVariant("/dev/tty"), false, com},
        {serial.get(), ChannelDeviceTags::COM, TVariant(other.GetSlavePath()), true, com},
        {serial.get(), ChannelDeviceTags::BaudRate, TVariant(49), false,
         [&] { return u(Serial.GetBaudRate()); }},
        {serial.get(), ChannelDeviceTags::BaudRate, TVariant(4000000), true,
         [&] { return u(Serial.GetBaudRate()); }},
        {serial.get(), ChannelDeviceTags::Parity, TVariant(5), false, [&] { return u(Serial.GetParity()); }},
        {serial.get(), ChannelDeviceTags::Parity, TVariant(4), true, [&] { return u(Serial.GetParity()); }},
        {serial.get(), ChannelDeviceTags::StopBits, TVariant(3), false,
         [&] { return u(Serial.GetStopBits()); }},
        {serial.get(), ChannelDeviceTags::RTSMode, TVariant(4), false,
         [&] { return u(Serial.GetRTSMode()); }},
        {serial.get(), ChannelDeviceTags::RTSMode, TVariant(3), true, [&] { return u(Serial.GetRTSMode()); }},
        {serial.get(), ChannelDeviceTags::DTRMode, TVariant(3), false,
         [&] { return u(Serial.GetDTRMode()); }},
        {serial.get(), ChannelDeviceTags::CTSEnable, TVariant(true), true,
         [&] { return TVariant(Serial.GetCTSEnable()); }},
        {serial.get(), ChannelDeviceTags::EnableDisconnect, TVariant(true), true,
         [&] { return TVariant(Serial.GetEnableDisconnect()); }},
        {tcp.get(), ChannelDeviceTags::Port, TVariant(70000), false, port},
        {tcp.get(), ChannelDeviceTags::Port, TVariant(0), false, port},
        {tcp.get(), ChannelDeviceTags::Port, TVariant(1502), true, port},
        {tcp.get(), ChannelDeviceTags::Host, TVariant("no such host!"), false, host},
        {tcp.get(), ChannelDeviceTags::Host, TVariant("::1"), false, host},  // the channel speaks IPv4
        {tcp.get(), ChannelDeviceTags::Host, TVariant("plc-7.example"), true, host},
        {tcp.get(), ChannelDeviceTags::ReconnectPeriod, TVariant(99), false,
         [&] { return u(Tcp.GetReconnectPeriod()); }},
        {tcp.get(), ChannelDeviceTags::ReconnectPeriod, TVariant(86400000), true,
         [&] { return u(Tcp.GetReconnectPeriod()); }},
        {tcp.get(), ChannelDeviceTags::InactiveTime, TVariant(86401), false,
         [&] { return u(Tcp.GetInactiveTime()); }},
        {tcp.get(), ChannelDeviceTags::InactiveTime, TVariant(0), true,
         [&] { return u(Tcp.GetInactiveTime()); }},
        {server.get(), ChannelDeviceTags::Port, TVariant(65535), true, [&] { return u(Server.GetPort()); }},
        {server.get(), ChannelDeviceTags::InactivePeriod, TVariant(86400), true,
         [&] { return u(Server.GetInactiveTime()); }},
        {server.get(), ChannelDeviceTags::InactivePeriod, TVariant(-5), false,
         [&] { return u(Server.GetInactiveTime()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " := " + VarToStr(c.Written));
        TTag* tag = Find(*c.Device, c.Name);
        // Copies taken before the write. The tag's value and the channel's setting are kept apart,
        // since each has to be shown unchanged after a refusal.
        const TVariant before = tag->GetValue();
        const TVariant settingBefore = c.Setting();
        // Stops short of the quoted value, so one prefix finds the refusals of this device
        // whatever was written.
        const std::string refusal = "Устройство \"" + c.Device->GetName() + "\": запись значения";
        // One capture spans all the cases, so only the growth of the count tells whether this
        // write was refused.
        const std::size_t refusals = logs.Capture().Count(refusal);
        EXPECT_EQ(Write(*c.Device, {{c.Name, c.Written}}),
                  std::vector<HRESULT>{c.Good ? HR_S_OK : HR_E_FAIL});
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
        if (c.Good) {
            // Asks the channel and not the tag: a tag that showed the new value without the
            // channel having taken it would fail here.
            EXPECT_TRUE(VarSameValue(c.Setting(), c.Written));
            EXPECT_TRUE(VarSameValue(tag->GetValue(), c.Written));
            EXPECT_EQ(logs.Capture().Count(refusal), refusals);
        } else {
            EXPECT_TRUE(VarSameValue(c.Setting(), settingBefore));
            EXPECT_TRUE(VarSameValue(tag->GetValue(), before));
            // The written value must not linger in the tag, or the tag would offer a value the
            // channel never took.
            EXPECT_TRUE(VarSameValue(tag->GetWriteValue(), before));
            // Exactly one more: a refusal is reported, and reported once.
            EXPECT_EQ(logs.Capture().Count(refusal), refusals + 1);
        }
    }
    // The whole message with its numbers filled in: 70000 is held to the port's range of 1 to
    // 65535, and the bounds stand in the text for whoever reads the log.
    EXPECT_TRUE(
        logs.Capture().Has("Устройство \"_System.Channels.K2\": запись значения \"70000\" в тег \"Port\" "
                           "отклонена: допустимы значения от 1 до 65535."));

    // One task with a good and a bad value: each tag has its own result. A tag of a name no level
    // knows is refused too.
    auto stray = std::make_unique<TSimpleTag>();
    stray->SetName("Stray");
    // release() gives up the test's ownership, so the test does not free the tag. It is added
    // straight to the device and not made by PrepareTag, which is how it gets a name that neither
    // the common nor the kind's tags cover.
    tcp->AddTag(stray.release());
    // The good value comes first and still takes effect although the two after it fail: a task is
    // not applied as all or nothing.
    EXPECT_EQ(Write(*tcp, {{ChannelDeviceTags::Delay, TVariant(25)},
                           {ChannelDeviceTags::Port, TVariant("x")},
                           {"Stray", TVariant(1)}}),
              (std::vector<HRESULT>{HR_S_OK, HR_E_FAIL, HR_E_FAIL}));
    EXPECT_EQ(Tcp.GetDelay(), 25u);
    // Still the 1502 of the last good case, as "x" is not a number.
    EXPECT_EQ(Tcp.GetPort(), 1502u);
    EXPECT_TRUE(logs.Capture().Contains("отклонена: неизвестная настройка канала"));

    // The configured settings stay as they were: a run's writes are never kept.
    SetPollingRunning(false);
    // With polling off the getters read the configured settings again: 1000 and not the written
    // 750, the first terminal and not the second, 502 and not 1502.
    EXPECT_EQ(Serial.GetTimeout(), 1000u);
    EXPECT_EQ(Serial.GetPortName(), Line.GetSlavePath());
    EXPECT_EQ(Tcp.GetPort(), 502u);
    // Back to the state the fixture set up, before the devices go out of scope; the fixture's
    // destructor switches it off.
    SetPollingRunning(true);
}

// A client's road checks a written text against what the setting holds before it queues it; one
// that reaches the device anyway is refused in a line that quotes it cut.
TEST_F(ChannelsDevice, ATextLongerThanTheSettingHoldsIsOutOfRangeAndQuotedCut) {
    test::TLogCaptureScope logs;
    auto serial = CreateChannelDevice(Serial);
    auto tcp = CreateChannelDevice(Tcp);
    // Only the TCP device takes a write in this test. The serial one is just asked to convert
    // values and needs no start.
    tcp->Start(false);
    // 10 × 2^20 = 10485760 bytes, the total the refusal quotes further down.
    const std::string huge(10u << 20, 'A');
    struct Case {
        TChannelDevice* Device;
        const char* Name;
        std::size_t Length;
        TWriteValueFit Fit;
    };
    // Both bounds are tried at the last length that fits and at one byte more: 254 and 255 for a
    // host, 4095 and 4096 for a port name. 254 letters in a row are no valid host name, since a
    // label ends at 63, yet they pass here: this check looks at type and length only, and the name
    // itself is judged when the device applies the write.
    for (const Case& c : std::vector<Case>{
             {tcp.get(), ChannelDeviceTags::Host, ChannelHostLongest, TWriteValueFit::wfOk},
             {tcp.get(), ChannelDeviceTags::Host, ChannelHostLongest + 1, TWriteValueFit::wfOutOfRange},
             {tcp.get(), ChannelDeviceTags::Host, 1u << 20, TWriteValueFit::wfOutOfRange},
             {tcp.get(), ChannelDeviceTags::Host, huge.size(), TWriteValueFit::wfOutOfRange},
             {serial.get(), ChannelDeviceTags::COM, ChannelPortNameLongest, TWriteValueFit::wfOk},
             {serial.get(), ChannelDeviceTags::COM, ChannelPortNameLongest + 1, TWriteValueFit::wfOutOfRange},
         }) {
        // A copy of the device keeps the bound.
        const std::unique_ptr<TDevice> copy = c.Device->CloneSelf();
        // The copy's tags come from the tags' own CloneSelf, which has to carry the longest length
        // along; a plain simple tag in its place would lose the bound.
        for (TDevice* device : {static_cast<TDevice*>(c.Device), copy.get()}) {
            TVariant converted;
            EXPECT_EQ(Find(*device, c.Name)->ConvertWriteValue(TVariant(huge.substr(0, c.Length)), converted),
                      c.Fit)
                << c.Name << " " << c.Length;
        }
    }
    EXPECT_EQ(Find(*tcp, ChannelDeviceTags::Host)->CloneSelf()->GetLongestText(), ChannelHostLongest);
    // Numbers are no texts: their range is the setting's own.
    TVariant converted;
    // Port is a number tag made without a text length, so the huge text fails for not being a
    // number and not for its size.
    EXPECT_EQ(Find(*tcp, ChannelDeviceTags::Port)->ConvertWriteValue(TVariant(huge), converted),
              TWriteValueFit::wfTypeMismatch);

    const std::string running = Tcp.GetHost();
    // Write queues the value directly and so goes round the length check above. The device must
    // then refuse it by itself, here because the text is no host name.
    EXPECT_EQ(Write(*tcp, {{ChannelDeviceTags::Host, TVariant(huge)}}), std::vector<HRESULT>{HR_E_FAIL});
    EXPECT_EQ(Tcp.GetHost(), running);
    // The line quotes the first 256 bytes and gives the full size in bytes, so a 10 MB write adds
    // only a short line to the log.
    EXPECT_TRUE(logs.Capture().Has("Устройство \"_System.Channels.K2\": запись значения \"" +
                                   std::string(256, 'A') +
                                   "… (всего байт: 10485760)\" в тег \"Host\" "
                                   "отклонена: недопустимое имя хоста или IP адрес."));
    // Covers each captured line, so the huge text cannot slip into the log through some other
    // message either.
    for (const std::string& line : logs.Capture().Lines()) EXPECT_LT(line.size(), 4096u);
    // The refused text is not kept as the tag's write value.
    EXPECT_EQ(Find(*tcp, ChannelDeviceTags::Host)->GetWriteValue().AsString(), "127.0.0.1");
}

// No step runs between queuing and Stop, so the write is still in the queue when the device stops.
// Stop has to answer it with a failure, or a client waiting on the task would get no answer from a
// device that no longer steps. The value is not applied: the tag keeps 1000.
TEST_F(ChannelsDevice, AStopAnswersAWriteStillWaiting) {
    auto device = CreateChannelDevice(Serial);
    device->Start(false);
    auto task = test::QueueTagWrites(*device, {{Find(*device, ChannelDeviceTags::Timeout), TVariant(300)}});
    device->Stop();
    // An assertion that ends the test, because the result read next means nothing until the task
    // is ready.
    ASSERT_TRUE(task->GetReady());
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_TRUE(VarSameValue(Find(*device, ChannelDeviceTags::Timeout)->GetValue(), TVariant(1000)));
}

TEST_F(ChannelsDevice, TheProcessingThreadStepsItOnlyForAWrite) {
    using namespace std::chrono_literals;
    // Declared before the thread, which gets only a bare pointer: the device must outlive it.
    auto device = CreateChannelDevice(Tcp);
    TProcessDevicesThread thread({device.get()});
    thread.Start();
    // Its first step, then nothing while nothing is written, however many cycles pass.
    ASSERT_TRUE(
        test::WaitUntil([&] { return thread.GetScheduledSteps() >= 1 && thread.GetCycles() > 20; }, 60s));
    // More than 20 cycles have passed by now, so a device stepped on each cycle would show a far
    // higher count.
    EXPECT_EQ(thread.GetScheduledSteps(), 1u);
    auto task = test::QueueTagWrites(*device, {{Find(*device, ChannelDeviceTags::Delay), TVariant(25)}});
    // The thread does the steps that Write does by hand in the other tests. Waiting for the answer
    // also puts the thread's change of the delay before the read below. The 60 seconds are only an
    // upper limit; the wait ends with the answer.
    ASSERT_TRUE(task->WaitReady(60s));
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(Tcp.GetDelay(), 25u);
    // The write took steps (how many depends on which wakes coalesced), and nothing after it.
    std::uint64_t cycles = thread.GetCycles();
    // A step may still follow the answer, so 20 more cycles go by before the count is taken as
    // settled.
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetCycles() > cycles + 20; }, 60s));
    const std::uint64_t steps = thread.GetScheduledSteps();
    // The first step at the start and at least one for the write.
    EXPECT_GE(steps, 2u);
    // A second window of 20 cycles, measured from here; the lambda takes the variable by reference
    // and so sees the new start. The count from the end of the first window must not move in it.
    cycles = thread.GetCycles();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetCycles() > cycles + 20; }, 60s));
    EXPECT_EQ(thread.GetScheduledSteps(), steps);
    // Ends the stepping while the device still exists.
    thread.Stop();
}

TEST(ChannelsDeviceHost, NamesAndAddressLiterals) {
    struct Case {
        const char* Host;
        bool Ipv6;
        bool Valid;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1", false, true},
             {"plc1", false, true},
             {"plc-1.site.example.", false, true},
             {"::1", true, true},
             {"::1", false, false},
             {"10.0.0.1", true, false},
             {"10.0.0.256", false, false},
             {"", false, false},
             {"-plc", false, false},
             {"plc_1", false, false},
             {"a..b", false, false},
             {"host name", false, false},
             {"/etc/passwd", false, false},
             {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", false,
              false},  // 64
         })
        EXPECT_EQ(IsValidHostText(c.Host, c.Ipv6), c.Valid) << c.Host << (c.Ipv6 ? " (IPv6)" : "");
}

}  // namespace
}  // namespace orvik
