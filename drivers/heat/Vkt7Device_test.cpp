// The heat meter's exchange on a line the test plays: the sequence from the start command to the
// data reads, the address forms, repeats and failures, and the tags' binding and persistence.
#include "drivers/heat/Vkt7Device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using test::Hex;
using TBytes = std::vector<std::uint8_t>;

std::string Vkt7DeviceHexText(const TBytes& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    return text;
}

// A version answer of that many bytes from the device number to the CRC.
TBytes VersionAnswer(std::size_t size) {
    // Five bytes of the frame are not data: device number, function, byte count and the two CRC
    // bytes. A size of 179 therefore gives a count of 174 and a body filled to 177 bytes before
    // the CRC goes on.
    TBytes pdu{0x01, 0x03, static_cast<std::uint8_t>(size - 5)};
    pdu.resize(size - 2, 0x11);
    return MakeModbusRTUPacket(pdu);
}

// Tags name their parameter as group, dot, internal name, the form GetFullName builds, so these
// strings must match the catalogue letter for letter.
const char* const kT1 = "Текущие значения.t1_1";
const char* const kV1 = "Интегральные текущие значения.V1_1";
// The start command and the element list are both written to 3FFF, so this one echo answers
// either; the echo repeats the register but none of the data.
const char* const kStartEcho = "01 10 3F FF 00 00 FC 2D";
const char* const kKindEcho = "01 10 3F FD 00 00 5D ED";

// Plays the meter by hand: Poll runs the device until it has a request out, Reply serves an
// answer, and Step checks one such exchange.
class Vkt7DeviceTest : public ::testing::Test {
protected:
    Vkt7DeviceTest() { test::JoinGroupOnLine(device, "vkt", line); }
    // Runs before the members are destroyed, so the device is stopped while its line still exists.
    // The members then go in reverse order: device, line, log capture.
    ~Vkt7DeviceTest() override { test::StopOnLine(device, line); }

    // An unknown name still adds a tag, only unbound, which the persistence test relies on.
    // Binding comes before SetFullName because a new tag takes its name from the parameter.
    TVKT7Tag* Add(const std::string& intName) {
        auto tag = std::make_unique<TVKT7Tag>();
        tag->FInternalName = intName;
        if (TVKT7Param* param = device.FindParam(intName)) tag->BindParam(param, true);
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("vkt.G." + tag->GetName());
        // The device owns the tag after release, so the plain pointer is taken first and stays
        // usable while the device keeps the tag.
        TVKT7Tag* raw = tag.get();
        device.AddTag(tag.release());
        return raw;
    }
    // Peeks without consuming, so a second call before the answer returns the same request. An
    // empty result means twenty queue steps sent nothing.
    TBytes Poll() {
        for (int i = 0; i < 20 && line.Queued() == 0; ++i) device.ProcessQueue();
        const std::string text = line.Peek();
        return {text.begin(), text.end()};
    }
    void Reply(const TBytes& answer) {
        line.Serve(answer);
        device.ProcessQueue();
    }
    // Expects that request next and answers it.
    void Step(const std::string& request, const TBytes& answer) {
        // A mismatch is recorded but the answer is still served, so the rest of the sequence runs
        // on.
        EXPECT_EQ(Vkt7DeviceHexText(Poll()), request);
        Reply(answer);
    }
    void Step(const std::string& request, const std::string& answer) { Step(request, Hex(answer)); }
    // From the start command to the elements present, with t1_1 and V1_1 bound.
    void RunToData() {
        Step("01 10 3F FF 00 00 CC 80 00 00 00 60 A8", kStartEcho);
        Step("01 03 3F FE 00 00 28 2E", VersionAnswer(179));
        Step("01 10 3F FD 00 00 02 06 00 7E E2", kKindEcho);
        // Twelve data bytes hold two six-byte entries: 39 and 3B are 57 and 59, the property
        // numbers for the decimals of t1_1 and V1_1, each with a size of 1.
        Step("01 10 3F FF 00 00 0C 39 00 00 40 01 00 3B 00 00 40 01 00 84 01", kStartEcho);
        // Two three-byte entries, led by 02 and 03: two decimals for t1_1 and three for V1_1. The
        // value checks in the tests depend on these.
        Step("01 03 3F FE 00 00 28 2E", "01 03 06 02 00 00 03 00 00 D0 97");
        // The meter reports element 0 with size 2 and element 3 with size 4; these same entries
        // come back in the element lists written before the data reads.
        Step("01 03 3F FC 00 00 89 EE", "01 03 0C 00 00 00 40 02 00 03 00 00 40 04 00 20 4D");
        Step("01 10 3F FD 00 00 02 04 00 7F 82", kKindEcho);
        Step("01 10 3F FF 00 00 06 00 00 00 40 02 00 5C C6", kStartEcho);
    }
    void StartWithTags() {
        t1 = Add(kT1);
        v1 = Add(kV1);
        // Shorter than the default 30000, yet long enough that the twenty steps of an empty Poll
        // end within the pause.
        device.FTryDelay = 2000;
        device.Start(true);
    }

    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TServedLine line;
    TVKT7Device device;
    TVKT7Tag* t1 = nullptr;
    TVKT7Tag* v1 = nullptr;
};

TEST(Vkt7Catalogue, ParametersGroupsAndDefaults) {
    TVKT7Device device;
    // Init alone fills the catalogue; no line or start is needed.
    device.Init();
    ASSERT_EQ(device.GetParamsCount(), TVKT7Device::CatalogueSize);
    EXPECT_EQ(device.GetParam(0)->GetFullName(), "Параметры вычислителя.Версия");
    EXPECT_EQ(device.GetParam(56)->GetFullName(), "Дискретные выхода.DI2");
    EXPECT_EQ(device.GetParam(56)->FIndex, 1);
    // Valid indexes run from 0 to 56; GetParam answers one past the end with null.
    EXPECT_EQ(device.GetParam(57), nullptr);
    EXPECT_EQ(device.GetParamsGroups(),
              (std::vector<std::string>{"Параметры вычислителя", "Дата и время", "Текущие значения",
                                        "Интегральные текущие значения", "Дискретные выхода"}));
    EXPECT_EQ(device.GetParamsList("Текущие значения").size(), 23u);
    EXPECT_EQ(device.GetParamsList("Интегральные текущие значения").size(), 22u);
    // Lookup here goes by element number, while FPropNum below is the separate number used to ask
    // for decimals: 59 is the 3B in the decimals request.
    EXPECT_EQ(device.FindParamByNum(82)->FIntName, "P3");
    EXPECT_EQ(device.FindParam(kV1)->FPropNum, 59);
    std::string type;
    device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "Теплосчётчик ВКТ-7");
    EXPECT_EQ(std::tuple(device.FID, device.FExtID, device.FTryDelay, device.FTryCount, device.FAddrType),
              std::tuple(1, 1, 30000u, 3u, vatSimple));
}

TEST_F(Vkt7DeviceTest, ACycleReadsCurrentThenIntegralValues) {
    StartWithTags();
    RunToData();
    // The start command's echo left every tag uncertain until its value comes.
    EXPECT_EQ(t1->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(v1->GetQuality(), OPC_QUALITY_UNCERTAIN);
    // The value is low byte first: 66 08 is 0x0866, or 2150, and two decimals make it 21.5. Two
    // more bytes follow the value, hence a count of 4.
    Step("01 03 3F FE 00 00 28 2E", "01 03 04 66 08 C0 00 35 79");
    EXPECT_DOUBLE_EQ(t1->GetValue().AsDouble(), 21.5);
    EXPECT_EQ(t1->GetQuality(), OPC_QUALITY_GOOD);
    Step("01 10 3F FD 00 00 02 05 00 7E 12", kKindEcho);
    Step("01 10 3F FF 00 00 06 03 00 00 40 04 00 5F 55", kStartEcho);
    // 40 E2 01 00 is 0x0001E240, or 123456, and three decimals make it 123.456.
    Step("01 03 3F FE 00 00 28 2E", "01 03 06 40 E2 01 00 C0 00 86 5F");
    EXPECT_DOUBLE_EQ(v1->GetValue().AsDouble(), 123.456);
    EXPECT_EQ(v1->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_TRUE(device.GetConnectedTag()->GetValue().AsBool());
    // Nothing is due for another period.
    EXPECT_TRUE(Poll().empty());
}

TEST_F(Vkt7DeviceTest, AShortVersionAnswerIsRefused) {
    StartWithTags();
    Step("01 10 3F FF 00 00 CC 80 00 00 00 60 A8", kStartEcho);
    // One byte shorter than the answer RunToData has accepted, with a matching byte count and CRC,
    // so length alone is the reason to refuse it.
    Step("01 03 3F FE 00 00 28 2E", VersionAnswer(178));
    EXPECT_TRUE(logs.Capture().WaitFor("Некорректный ответ на запрос получения версии!"));
    EXPECT_EQ(Vkt7DeviceHexText(Poll()), "01 03 3F FE 00 00 28 2E");  // repeated as it was
}

TEST_F(Vkt7DeviceTest, AddressForms) {
    device.FAddrType = vatFFFF;
    StartWithTags();
    // The two FF bytes stand outside the CRC, which is the same 60 A8 as in the simple form, and
    // the answer comes back without them.
    Step("FF FF 01 10 3F FF 00 00 CC 80 00 00 00 60 A8", kStartEcho);
    EXPECT_EQ(Vkt7DeviceHexText(Poll()), "FF FF 01 03 3F FE 00 00 28 2E");
    test::StopOnLine(device, line);

    device.FAddrType = vatExt;
    device.FExtID = 7;
    device.Start(true);
    // In this form the extended number precedes the answer as well as the request, again outside
    // the CRC.
    Step("07 01 10 3F FF 00 00 CC 80 00 00 00 60 A8", std::string("07 ") + kStartEcho);
    EXPECT_EQ(Vkt7DeviceHexText(Poll()), "07 01 03 3F FE 00 00 28 2E");
    // A client's write goes into the next frames without a restart.
    device.GetExtIDTag()->SetWriteValue(TVariant(9));
    // The version request went out under 07, but its answer is served under 09 and accepted: the
    // check uses the number current when the answer arrives.
    device.ProcessSystemTag(device.GetExtIDTag());
    TBytes version{0x09};
    const TBytes body = VersionAnswer(179);
    version.insert(version.end(), body.begin(), body.end());
    Reply(version);
    EXPECT_EQ(Vkt7DeviceHexText(Poll()), "09 01 10 3F FD 00 00 02 06 00 7E E2");
}

TEST_F(Vkt7DeviceTest, FailuresAfterTheLastTry) {
    struct Case {
        std::string answer;
        std::uint16_t quality;
        std::string message;  // empty: none
    };
    // A wrong device number or CRC gives communication failure and drops the connected tag. An
    // exception or a well-addressed frame that cannot be parsed gives device failure and leaves it
    // connected. The first case declares five data bytes where a two-byte value takes four; the
    // last differs from the good answer only in its final CRC byte.
    const std::vector<Case> cases = {
        {"01 03 05 66 08 C0 00 00 B8 C6", OPC_QUALITY_DEVICE_FAILURE,
         "Ошибка при разборе пакета с данными от вычислителя!"},
        {"01 83 02 C0 F1", OPC_QUALITY_DEVICE_FAILURE, ""},
        {"02 10 3F FF 00 00 FC 1E", OPC_QUALITY_COMM_FAILURE, "Пришел ответ от устройства с другим номером!"},
        // A byte count the frame does not hold.
        {Vkt7DeviceHexText(MakeModbusRTUPacket(Hex("01 03 20 66 08 C0 00"))), OPC_QUALITY_DEVICE_FAILURE,
         "Ошибка при разборе пакета с данными от вычислителя!"},
        {"01 03 04 66 08 C0 00 35 78", OPC_QUALITY_COMM_FAILURE, "Несовпадение контрольной суммы!"},
    };
    StartWithTags();
    for (const Case& c : cases) {
        // Two cases expect the same text, so messages left by the case before are taken out first.
        logs.Capture().Take();
        RunToData();
        int sends = 0;
        // The bound of ten ends the loop should the device never give up; normally the pause does,
        // by making Poll come back empty.
        for (; sends < 10 && !Poll().empty(); ++sends) {
            EXPECT_EQ(Vkt7DeviceHexText(Poll()), "01 03 3F FE 00 00 28 2E") << c.answer;
            Reply(Hex(c.answer));
        }
        // The first send and the three repeats of DefaultTryCount.
        EXPECT_EQ(sends, 4) << c.answer;
        EXPECT_EQ(t1->GetQuality(), c.quality) << c.answer;
        // Only the current values were being read, yet the integral tag takes the failure quality
        // too.
        EXPECT_EQ(v1->GetQuality(), c.quality) << c.answer;
        EXPECT_EQ(device.GetConnectedTag()->GetValue().AsBool(), c.quality != OPC_QUALITY_COMM_FAILURE);
        if (c.message.empty())
            EXPECT_EQ(logs.Capture().Count("!."), 0u) << c.answer;
        else
            EXPECT_TRUE(logs.Capture().WaitFor(c.message, 4)) << c.answer;
        // The pause, then the sequence starts over.
        EXPECT_TRUE(Poll().empty());
        // Moves the failure back by the whole delay, so the pause is over without waiting and the
        // next case can begin at the start command.
        device.FFailTime -= device.FTryDelay;
    }
}

// The sequence's blocks are never enabled, so the device itself tells its channel when it next
// needs it; without that the channel is released as idle and no request goes out again.
TEST_F(Vkt7DeviceTest, TheChannelHearsWhenTheMeterIsNextDue) {
    StartWithTags();
    // TVKT7Device overrides NextExecuteTime as protected; access follows the static type, so the
    // call goes through the base class.
    TDevice& base = device;
    EXPECT_EQ(base.NextExecuteTime(), 0) << "the start command is due at once";
    RunToData();
    Step("01 03 3F FE 00 00 28 2E", "01 03 04 66 08 C0 00 35 79");
    Step("01 10 3F FD 00 00 02 05 00 7E 12", kKindEcho);
    Step("01 10 3F FF 00 00 06 03 00 00 40 04 00 5F 55", kStartEcho);
    Step("01 03 3F FE 00 00 28 2E", "01 03 06 40 E2 01 00 C0 00 86 5F");
    ASSERT_TRUE(Poll().empty());
    // Between cycles: when the values fall due again (the tags' period is 10 s).
    const std::int64_t now = NowAsSignedInt64();
    EXPECT_GT(base.NextExecuteTime(), now);
    EXPECT_LE(base.NextExecuteTime(), now + 10000);

    test::StopOnLine(device, line);
    device.Start(true);
    // Answers from device 02 use up the tries on the start command itself, which puts the device
    // into its pause.
    for (int sends = 0; sends < 10 && !Poll().empty(); ++sends) Reply(Hex("02 10 3F FF 00 00 FC 1E"));
    ASSERT_NE(device.FFailTime, 0);
    EXPECT_EQ(base.NextExecuteTime(), device.FFailTime + 2000) << "the end of the pause";
}

TEST_F(Vkt7DeviceTest, DisablingWhileConnectedMakesEveryTagUncertain) {
    StartWithTags();
    RunToData();
    Step("01 03 3F FE 00 00 28 2E", "01 03 04 66 08 C0 00 35 79");
    ASSERT_EQ(t1->GetQuality(), OPC_QUALITY_GOOD);
    device.GetEnableTag()->SetWriteValue(TVariant(false));
    device.ProcessEnableTag();
    EXPECT_EQ(t1->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_FALSE(device.GetConnectedTag()->GetValue().AsBool());
    // The request already out is answered, dropped, and nothing more is sent.
    Reply(Hex(kKindEcho));
    EXPECT_TRUE(Poll().empty());
}

TEST_F(Vkt7DeviceTest, TagsKeepTheirNamesAndUnknownOnesAreDropped) {
    TVKT7Tag* tag = Add(kT1);
    // Name and description now differ from the parameter's own, so a load or clone that bound the
    // tag as new would overwrite them and fail below.
    tag->SetName("Подача");
    tag->SetDescription("своё");
    Add("Текущие значения.t9_9")->SetName("lost");
    device.FAddrType = vatExt;
    device.FExtID = 7;
    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    device.SaveSettings(*CreateXmlNode(element));
    EXPECT_EQ(GetAttributeValue(element, "addrtype"), "2");

    TVKT7Device loaded;
    // The catalogue has to exist before the load, since loading binds each tag by looking its
    // parameter up.
    test::JoinGroupOnLine(loaded, "vkt", line);
    loaded.LoadSettings(element);
    EXPECT_TRUE(logs.Capture().WaitFor("Тег \"lost\" удалён: не найден параметр \"Текущие значения.t9_9\""));
    ASSERT_EQ(loaded.GetTags().GetCount(), 1u);
    EXPECT_EQ(std::tuple(loaded.FAddrType, loaded.FExtID), std::tuple(vatExt, 7));
    loaded.Start(true);
    auto copy = loaded.CloneSelf();
    // The clone must pass the same checks: its tag is bound and keeps the user's texts.
    for (TDevice* d : {static_cast<TDevice*>(&loaded), copy.get()}) {
        ASSERT_EQ(d->GetTags().GetCount(), 1u);
        auto* kept = dynamic_cast<TVKT7Tag*>(d->GetTags().GetItem(0));
        EXPECT_EQ(kept->GetName(), "Подача");
        EXPECT_EQ(kept->GetDescription(), "своё");
        ASSERT_NE(kept->FParam, nullptr);
        EXPECT_EQ(kept->FParam->GetFullName(), kT1);
    }
    // The fixture's destructor stops only its own device, so this one is stopped here, while the
    // line is still there.
    loaded.Stop();
}

}  // namespace
}  // namespace orvik
