// The SPbus engine on a line the test plays, with the frames a device sends and answers.
#include "drivers/heat/SPbusDevice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/ConfigSpace.h"
#include "drivers/heat/SPT961_1.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

// Gives frames the same spaced uppercase form as the expected literals, such as "10 01 10 1F", so
// a failed comparison shows readable bytes. No bytes give an empty string, with no stray space.
std::string SPbusDeviceHexText(const TBytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

// An answer frame as the computer sends it (same layout as a request).
TBytes SPbusDeviceAnswer(std::uint8_t fnc, const std::vector<std::vector<std::string>>& groups) {
    // Each field is preceded by HT and each group is closed by FF. The groups {"0", "8"} and
    // {"12345"} therefore become 09 30 09 38 0C 09 31 32 33 34 35 0C, the body of kAnswer12345.
    TBytes data;
    for (const auto& group : groups) {
        for (const std::string& field : group) {
            data.push_back(SPbus::HT);
            data.insert(data.end(), field.begin(), field.end());
        }
        data.push_back(SPbus::FF);
    }
    // No address is passed, so these answers suit tests whose SelfID is -1. Tests with addressed
    // traffic spell their answers out as bytes.
    return MakeSPbusRequest(fnc, std::nullopt, data);
}

// Channel 0, parameter 8, value "12345". It is a literal rather than the output of the request
// builder, so decoding is checked independently of encoding; tests that need a bad checksum alter
// its last byte.
const TBytes kAnswer12345 = Hex("10 01 10 1F 03 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 DD B5");

// Joins one device to a line that the test plays by hand. A test adds tags, starts the device,
// then alternates Poll, which lets the device send, with Reply, which feeds it the answer. The tag
// pointers from Add belong to the device and die when its tag list is cleared, so tests stop the
// device first and add their tags again.
class SPbusDeviceTest : public ::testing::Test {
protected:
    SPbusDeviceTest() {
        test::JoinGroupOnLine(device, "spt", line);
        // The field starts at 0, which is a valid own address and would put address bytes into
        // every frame. With -1 the frames go out unaddressed, as most expected literals here
        // assume.
        device.FSelfID = TSpBusDevice::SelfIDNone;
    }
    ~SPbusDeviceTest() override { test::StopOnLine(device, line); }

    TSpBusParamTag* Add(const std::string& name, int channel, int param, int index,
                        std::uint32_t period = 1000) {
        auto tag = std::make_unique<TSpBusParamTag>();
        tag->SetName(name);
        tag->FChannel = channel;
        tag->FParam = param;
        tag->FParamIndex = index;
        tag->SetPeriod(0, period);
        tag->SetPeriod(1, period);
        EXPECT_TRUE(device.BindTag(*tag)) << name;
        // An element of an array has its own catalogue entry, so the value type comes from the
        // sub-parameter unless the index is -1, which means the whole parameter.
        const TSpBusParam* entry = index == -1 ? device.FindParam(param) : device.FindSubParam(param, index);
        if (entry) tag->SetVarType(entry->vType);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("spt.G." + name);
        TSpBusParamTag* raw = tag.get();
        device.AddTag(tag.release());
        return raw;
    }
    // Steps until a request is queued; its bytes (empty when none came).
    TBytes Poll() {
        // The count bounds the wait, since a device with nothing due never queues a request. If a
        // request is already waiting, it is returned without stepping the device.
        for (int i = 0; i < 5 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return {text.begin(), text.end()};
    }
    void Reply(const TBytes& answer) {
        // This step lets the device take in the answer, so a test can check values and qualities
        // right after Reply. An empty answer plays a silent device.
        line.Serve(answer);
        device.ProcessQueue();
    }
    // Answers every request with the same bytes until the device sends no more; the requests.
    std::vector<TBytes> AnswerAll(const TBytes& answer, int limit = 10) {
        std::vector<TBytes> sent;
        // The limit matters for tags with period 0, which come due again at once and could keep
        // the loop going. The size of the result is the number of sends.
        for (int i = 0; i < limit; ++i) {
            const TBytes request = Poll();
            if (request.empty()) break;
            sent.push_back(request);
            Reply(answer);
        }
        return sent;
    }

    // Members are destroyed in reverse order, so the device goes first, while the line it is
    // joined to and the log capture still exist.
    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TServedLine line;
    TSPT961_1 device;
};

TEST_F(SPbusDeviceTest, ParametersOfOnePeriodShareARequest) {
    Add("008(Устр)", 0, 8, -1);
    Add("156(T)", 1, 156, -1);
    Add("0-2 serial", 0, -2, -1, 5000);
    device.Start(true);
    // Three tags but two periods: 8 and 156 share the block of 1000, and -2 has the block of 5000
    // to itself.
    ASSERT_EQ(device.GetReadBlocks().GetCount(), 2u);
    // Sorted by parameter number: the serial number (-2) first.
    EXPECT_EQ(SPbusDeviceHexText(Poll()), "10 01 10 1F 1D 10 02 09 30 09 2D 32 0C 10 03 F8 13");
    Reply(SPbusDeviceAnswer(0x03, {{"0", "-2"}, {"0123456"}}));
    EXPECT_EQ(SPbusDeviceHexText(Poll()),
              "10 01 10 1F 1D 10 02 09 30 09 38 0C 09 31 09 31 35 36 0C 10 03 8E 87");
    // Pointers and values alternate, one value group for each pointer. The second value group also
    // carries a second field, "C"; the tag's number comes from the first field alone.
    Reply(SPbusDeviceAnswer(0x03, {{"0", "8"}, {"12345"}, {"1", "156"}, {"45.6", "C"}}));
    // Tags keep the order in which they were added, whatever the order of the requests, so the
    // serial number is item 2. As a string it keeps its leading zero.
    EXPECT_EQ(device.GetTags().GetItem(2)->GetValue().AsString(), "0123456");
    EXPECT_DOUBLE_EQ(device.GetTags().GetItem(1)->GetValue().AsDouble(), 45.6);
}

TEST_F(SPbusDeviceTest, AGoodAnswerSetsTheValueWithOrWithoutLeadingFF) {
    // These are two 0xFF bytes ahead of the frame's 10 01, not the separator 0x0C that the code
    // calls FF. The decoder has to find the start of the frame behind them.
    TBytes leading = Hex("FF FF");
    leading.insert(leading.end(), kAnswer12345.begin(), kAnswer12345.end());
    for (const TBytes& answer : {kAnswer12345, leading}) {
        test::StopOnLine(device, line);
        device.GetTags().Clear();
        TSpBusParamTag* tag = Add("008(Устр)", 0, 8, -1);
        device.Start(true);
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_UNCERTAIN);
        EXPECT_EQ(SPbusDeviceHexText(Poll()), "10 01 10 1F 1D 10 02 09 30 09 38 0C 10 03 6A CC");
        Reply(answer);
        EXPECT_EQ(tag->GetValue().AsString(), "12345");
        EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);
        device.ProcessQueue();
        EXPECT_TRUE(logs.Capture().WaitFor("Устройство \"spt\": Есть связь.", 1));
        // Empties the capture, so the second pass has to produce its own connection message.
        logs.Capture().Take();
    }
}

TEST_F(SPbusDeviceTest, FailedAnswersAreRepeatedThenQualified) {
    TBytes badCrc = kAnswer12345;
    badCrc.back() = 0xB6;
    // The address bytes 05 07 are receiver, then sender. The frame is meant for own address 5 but
    // comes from 7, while the device asked number 3.
    const TBytes from7 =
        Hex("10 01 05 07 10 1F 03 4F 52 56 49 4B 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 6E 65");
    struct Case {
        TBytes answer;
        std::int32_t selfId;
        std::uint16_t quality;
        std::string log;
    };
    // A bad checksum and a foreign sender each have a quality and a log line of their own.
    // Silence, an unexpected function code (55) and an answer for another parameter (9 instead of
    // 8) all end as not connected, with no log line checked.
    for (const Case& c : std::vector<Case>{
             {badCrc, -1, OPC_QUALITY_COMM_FAILURE, "Устройство \"spt\": Несовпадение контрольной суммы!."},
             {from7, 5, OPC_QUALITY_DEVICE_FAILURE,
              "Устройство \"spt\": Пришел ответ от устройства с другим номером (7)."},
             {{}, -1, OPC_QUALITY_NOT_CONNECTED, ""},
             {SPbusDeviceAnswer(0x55, {{"0", "8"}, {"1"}}), -1, OPC_QUALITY_NOT_CONNECTED, ""},
             {SPbusDeviceAnswer(0x03, {{"0", "9"}, {"1"}}), -1, OPC_QUALITY_NOT_CONNECTED, ""},
         }) {
        test::StopOnLine(device, line);
        device.GetTags().Clear();
        device.FSelfID = c.selfId;
        device.FID = 3;
        TSpBusParamTag* tag = Add("008(Устр)", 0, 8, -1);
        device.Start(true);
        const auto sent = AnswerAll(c.answer, 4);
        EXPECT_EQ(sent.size(), 4u) << c.log;  // "trycount" 3: four sends
        EXPECT_EQ(sent.front(), sent.back());
        // AnswerAll stopped at its own limit of 4, so this further poll is what proves the device
        // does not send a fifth time.
        EXPECT_EQ(Poll(), TBytes{}) << "the block waits for its try delay";
        EXPECT_EQ(tag->GetQuality(), c.quality) << SPbusDeviceHexText(c.answer);
        if (!c.log.empty()) {
            EXPECT_EQ(logs.Capture().CountLine(c.log), 4u);
        }
        EXPECT_FALSE(device.FChangeChannel);
        logs.Capture().Take();
    }
}

TEST_F(SPbusDeviceTest, ATextThatIsNoNumberKeepsTheValue) {
    TSpBusParamTag* tag = Add("156(T)", 1, 156, -1, 0);
    // Period 0 makes the tag due again at once, so the second answer can follow without waiting.
    device.Start(true);
    Poll();
    Reply(SPbusDeviceAnswer(0x03, {{"1", "156"}, {"45.6"}}));
    EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), 45.6);
    Poll();
    // A well-formed frame whose value is the text "abc". Only the conversion to a number fails, so
    // the old 45.6 stays and the quality alone, now 20, tells the reader that the value is not
    // fresh.
    Reply(Hex("10 01 10 1F 03 10 02 09 31 09 31 35 36 0C 09 61 62 63 0C 10 03 75 09"));
    EXPECT_DOUBLE_EQ(tag->GetValue().AsDouble(), 45.6);
    EXPECT_EQ(tag->GetQuality(), 20);
}

TEST_F(SPbusDeviceTest, AddressedFramesFollowTheSystemTags) {
    device.FSelfID = 5;
    device.FID = 3;
    TSpBusParamTag* tag = Add("008(Устр)", 0, 8, -1, 0);
    device.Start(true);
    // The bytes 03 05 are the device's ID and then the own address; the answer below carries them
    // swapped. An addressed frame also has five bytes between the function code and 10 02 that an
    // unaddressed one lacks.
    EXPECT_EQ(SPbusDeviceHexText(Poll()),
              "10 01 03 05 10 1F 1D 4F 52 56 49 4B 10 02 09 30 09 38 0C 10 03 D5 EB");
    Reply(Hex("10 01 05 03 10 1F 03 4F 52 56 49 4B 10 02 09 30 09 38 0C 09 31 32 33 34 35 0C 10 03 68 94"));
    EXPECT_EQ(tag->GetValue().AsString(), "12345");
    EXPECT_EQ(tag->GetQuality(), OPC_QUALITY_GOOD);

    // Number 16 is the byte 0x10, which also introduces the control pairs of the frame. In the
    // address field it appears once, undoubled, as the seven bytes checked below show.
    device.GetIDTag()->SetWriteValue(TVariant(static_cast<std::uint8_t>(16)));
    device.ProcessSystemTag(device.GetIDTag());
    const TBytes to16 = Poll();
    ASSERT_GE(to16.size(), 7u);
    EXPECT_EQ(SPbusDeviceHexText(TBytes(to16.begin(), to16.begin() + 7)), "10 01 10 05 10 1F 1D");
    line.Serve({});
    // The tag changes while a request is still being repeated. Its bytes are already built, so the
    // new address can only show in the next request that is built.
    device.GetSelfIDTag()->SetWriteValue(TVariant(-1));
    device.ProcessSystemTag(device.GetSelfIDTag());
    // The repeats of the silent request still go out as sent; the next request is unaddressed.
    for (int i = 0; i < 3; ++i) {
        Poll();
        line.Serve({});
    }
    // Lets the device handle the last silence, after which the block counts as failed. Clearing
    // FFail then spares the test the wait for the try delay.
    device.ProcessQueue();
    for (TBlock* block : device.GetReadBlocks()) block->FFail = false;
    EXPECT_EQ(SPbusDeviceHexText(Poll()), "10 01 10 1F 1D 10 02 09 30 09 38 0C 10 03 6A CC");
    // Writing the system tag redirects the traffic but leaves the configured setting as it was.
    EXPECT_EQ(device.FSelfID, 5);
}

TEST_F(SPbusDeviceTest, ArrayRuns) {
    for (int i : {0, 1, 2}) Add(fmt::format("013н{:02}", i), 0, 13, i);
    device.Start(true);
    // After channel 0 and parameter 13 come the first index, 0, and the number of elements, 3. The
    // answer repeats this pointer and then gives one group per element, in index order.
    EXPECT_EQ(SPbusDeviceHexText(Poll()), "10 01 10 1F 0C 10 02 09 30 09 31 33 09 30 09 33 0C 10 03 BA B3");
    Reply(Hex("10 01 10 1F 14 10 02 09 30 09 31 33 09 30 09 33 0C 09 31 0C 09 30 0C 09 31 0C 10 03 69 A6"));
    std::vector<std::string> values;
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i) {
        values.push_back(device.GetTags().GetItem(static_cast<long>(i))->GetValue().AsString());
        EXPECT_EQ(device.GetTags().GetItem(static_cast<long>(i))->GetQuality(), OPC_QUALITY_GOOD);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"1", "0", "1"}));

    // A gap of more than one index starts another run.
    test::StopOnLine(device, line);
    Add("013н04", 0, 13, 4);
    device.Start(true);
    EXPECT_EQ(device.GetReadBlocks().GetCount(), 2u);
}

TEST_F(SPbusDeviceTest, TwoTagsOnOneElementDoNotLengthenTheRun) {
    Add("013н01", 0, 13, 1);
    Add("copy", 0, 13, 1);
    TSpBusParamTag* third = Add("013н02", 0, 13, 2);
    // A whole-parameter tag of the same parameter takes no element's value.
    TSpBusParamTag* whole = Add("013(Нскод)", 0, 13, -1);
    device.Start(true);
    // The run starts at 1 and has length 2, though three tags point into it. The whole-parameter
    // tag is not part of it and is read by a separate request with function code 1D.
    EXPECT_EQ(SPbusDeviceHexText(Poll()), "10 01 10 1F 0C 10 02 09 30 09 31 33 09 31 09 32 0C 10 03 89 A7");
    // The surplus "9" is a trap: if each tag used up one element, the second tag on index 1 would
    // take "6" and the tag on index 2 would get "9".
    Reply(SPbusDeviceAnswer(0x14, {{"0", "13", "1", "2"}, {"5"}, {"6"}, {"9"}}));
    EXPECT_EQ(third->GetValue().AsString(), "6");
    EXPECT_EQ(device.GetTags().GetItem(1)->GetValue().AsString(), "5");
    Poll();
    Reply(SPbusDeviceAnswer(0x03, {{"0", "13"}, {"7"}}));
    EXPECT_EQ(whole->GetValue().AsString(), "7");
    EXPECT_EQ(third->GetValue().AsString(), "6");
}

TEST_F(SPbusDeviceTest, WritesAreSentAndConfirmed) {
    // The long period keeps reads away once both tags have been read. The device then falls
    // silent, so every request captured in the loop below is a write.
    TSpBusParamTag* pressure = Add("104(Pнас)", 1, 104, -1, 60000);
    TSpBusParamTag* limit = Add("115н01(Огр1)", 1, 115, 1, 60000);
    device.Start(true);
    Poll();
    Reply(SPbusDeviceAnswer(0x03, {{"1", "104"}, {"1"}}));
    Poll();
    Reply(SPbusDeviceAnswer(0x14, {{"1", "115", "1", "1"}, {"1"}}));
    ASSERT_EQ(Poll(), TBytes{});

    struct Case {
        TSpBusParamTag* tag;
        double value;
        std::string request;
        TBytes answer;
        HRESULT result;
        std::size_t sends;
    };
    const TBytes accepted = Hex("10 01 10 1F 7F 10 02 10 03 D6 54");
    // A whole parameter is written with function code 03 and an array element with 14, whose
    // pointer 1, 115, 1, 1 means one element from index 1. The same empty 7F answer confirms both.
    // Without an answer the write is repeated like a read, four sends in all, and then fails.
    for (const Case& c : std::vector<Case>{
             {pressure, 25.5, "10 01 10 1F 03 10 02 09 31 09 31 30 34 0C 09 32 35 2E 35 0C 10 03 45 BB",
              accepted, HR_S_OK, 1},
             {limit, 2.5, "10 01 10 1F 14 10 02 09 31 09 31 31 35 09 31 09 31 0C 09 32 2E 35 0C 10 03 CA 3D",
              accepted, HR_S_OK, 1},
             {pressure,
              25.5,
              "10 01 10 1F 03 10 02 09 31 09 31 30 34 0C 09 32 35 2E 35 0C 10 03 45 BB",
              {},
              HR_E_FAIL,
              4},
         }) {
        auto task = test::QueueTagWrites(device, {{c.tag, TVariant(c.value)}});
        const auto sent = AnswerAll(c.answer);
        ASSERT_EQ(sent.size(), c.sends);
        EXPECT_EQ(SPbusDeviceHexText(sent.front()), c.request);
        ASSERT_TRUE(task->GetReady());
        EXPECT_EQ(task->GetWriteTask(0).Error, c.result);
        // The block made for a write is dropped whether the write succeeded or failed.
        EXPECT_TRUE(device.GetWriteBlocks().GetIsEmpty());
    }
}

TEST_F(SPbusDeviceTest, OnlyCommunicationFailuresSwitchChannels) {
    test::TServedLine reserve;
    device.SetChannel(1, &reserve);
    device.SetChanelSwitch(csAuto);
    TBytes badCrc = kAnswer12345;
    badCrc.back() ^= 0xFF;
    for (const TBytes& failure : {TBytes{}, badCrc}) {
        // Clears what the previous pass may have left on the reserve line, so the probe served
        // below belongs to this pass.
        reserve.GetReadQueue().Clear();
        test::StopOnLine(device, line);
        device.GetTags().Clear();
        Add("008(Устр)", 0, 8, -1, 0);
        device.Start(true);
        Poll();
        Reply(kAnswer12345);
        // The reserve channel answers its probe: it counts as connected.
        ASSERT_FALSE(reserve.Serve(kAnswer12345).empty());
        AnswerAll(failure, 4);
        // After four bad checksums the device moves to channel 1. After four silences it stays on
        // channel 0 and the tag becomes not connected, although the reserve has answered.
        EXPECT_EQ(device.GetCurrChannel(), failure.empty() ? 0 : 1) << failure.size();
        if (failure.empty()) {
            EXPECT_EQ(device.GetTags().GetItem(0)->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
        }
    }
    reserve.GetReadQueue().Clear();
    // The reserve line is a local object and the device belongs to the fixture, so the device must
    // be stopped and let go of the pointer before the test returns.
    device.Stop();
    device.SetChannel(1, nullptr);
}

TEST_F(SPbusDeviceTest, ConnectionRulesLostChannelAndDisabledDevice) {
    for (const bool allTagsBad : {false, true}) {
        test::StopOnLine(device, line);
        device.GetTags().Clear();
        device.FAllTagsBad = allTagsBad;
        TSpBusParamTag* a = Add("008(Устр)", 0, 8, -1, 0);
        TSpBusParamTag* b = Add("156(T)", 1, 156, -1, 0);
        device.Start(true);
        Poll();
        // The request asked for both parameters, but only 8 is answered. One tag turns good while
        // the other keeps its quality from the start, which is the mix that tells the two
        // connection rules apart.
        Reply(SPbusDeviceAnswer(0x03, {{"0", "8"}, {"1"}}));
        EXPECT_EQ(a->GetQuality(), OPC_QUALITY_GOOD);
        EXPECT_EQ(b->GetQuality(), OPC_QUALITY_UNCERTAIN);
        // "Все теги в BAD": one good tag is enough; "Любой из тегов в BAD": every tag must be good.
        EXPECT_EQ(device.GetConnectedTag()->GetValue().AsBool(), allTagsBad);
    }
    line.SetConnectedState(csDisconnected);
    device.ProcessQueue();
    for (std::size_t i = 0; i < device.GetTags().GetCount(); ++i)
        EXPECT_EQ(device.GetTags().GetItem(static_cast<long>(i))->GetQuality(), OPC_QUALITY_NOT_CONNECTED);
    line.SetConnectedState(csConnected);

    // A disabled device drops a finished answer untouched.
    test::StopOnLine(device, line);
    device.Start(true);
    Poll();
    // The request is already out when the device is disabled. The answer would fit the tag, yet it
    // changes neither the quality nor the count of received data.
    device.GetEnableTag()->SetValue(TVariant(false));
    Reply(kAnswer12345);
    EXPECT_EQ(device.GetTags().GetItem(0)->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(device.GetRecTag()->GetValue().AsUInt64(), 0u);
}

TEST_F(SPbusDeviceTest, LoadingDropsUnknownTagsAndReadsDefaults) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(R"(<device type="spt961_1" name="spt" id="3" selfid="5">
        <groups><group name="G"/></groups>
        <tags>
          <tag name="a" type="8" group="G" channel="0" param="8" pindex="-1"/>
          <tag name="b" type="5" group="G" channel="1" param="115"/>
          <tag name="c" type="8" group="G" channel="0" param="999" pindex="-1"/>
          <tag name="d" type="8" group="Нет" channel="0" param="8" pindex="-1"/>
          <tag name="e" type="5" group="G" channel="1" param="340" pindex="-1"/>
        </tags></device>)"));
    TSPT961_1 loaded;
    loaded.Init();
    // A new device starts with a delay of 10000. The loaded settings have no "trydelay", so
    // loading replaces it with 1000 instead of keeping the value from Init.
    EXPECT_EQ(loaded.FErrorDelay, TSpBusDevice::NewErrorDelay);
    EXPECT_TRUE(loaded.GetEnableEditDevice() && loaded.GetAddEmptyGroup() && !loaded.GetEnableImport());
    loaded.LoadSettings(doc.child("device"));
    EXPECT_EQ(loaded.FErrorDelay, TSpBusDevice::LoadedErrorDelay);
    EXPECT_EQ(loaded.FID, 3);
    EXPECT_EQ(loaded.FSelfID, 5);
    EXPECT_EQ(loaded.FMaxParamsCount, 100);
    // The unknown parameter's tag is dropped; the one of a missing group goes into the default group.
    ASSERT_EQ(loaded.GetTags().GetCount(), 4u);
    auto* b = static_cast<TSpBusParamTag*>(loaded.GetTags().GetItem(1));
    EXPECT_EQ(b->FParamIndex, 0);  // no "pindex": element 0
    EXPECT_EQ(b->FChannelType, spPipe);
    // The file states neither access nor channel kind; both come from the catalogue entry, here a
    // read-only one. With "c" gone, "e" is item 3.
    EXPECT_EQ(loaded.GetTags().GetItem(3)->GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(loaded.GetTags().GetItem(0)->GetFullName(), "spt.G.a");
    EXPECT_EQ(loaded.GetTags().GetItem(2)->GetFullName(), "spt.Группа.d");

    // Saved and read back: the same settings and tags, every tag with its "pindex".
    pugi::xml_document saved;
    pugi::xml_node root = saved.append_child("device");
    loaded.SaveSettings(*CreateXmlNode(root));
    // The index must be written even when it is -1. A missing "pindex" loads as 0, so a
    // whole-parameter tag would come back as element 0.
    EXPECT_STREQ(root.child("tags").first_child().attribute("pindex").value(), "-1");
    TSPT961_1 reread;
    reread.Init();
    reread.LoadSettings(root);
    EXPECT_EQ(reread.FSelfID, 5);
    EXPECT_EQ(reread.FErrorDelay, TSpBusDevice::LoadedErrorDelay);
    EXPECT_EQ(reread.GetTags().GetCount(), 4u);

    // A copy must carry the tags and the SPbus settings, and still report the type name of the
    // model.
    auto copy = loaded.CloneSelf();
    EXPECT_EQ(copy->GetTags().GetCount(), 4u);
    EXPECT_EQ(static_cast<TSpBusDevice&>(*copy).FSelfID, 5);
    std::string type;
    copy->GetDeviceTypeString(type);
    EXPECT_EQ(type, "СПТ 961 мод. 1,2");
}

}  // namespace
}  // namespace orvik
