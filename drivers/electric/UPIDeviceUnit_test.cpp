/*
 * Plays the concentrator's side of the line against a TSem3Device: a test adds tags, starts the
 * device, answers the requests it queues and then looks at tags, steps, blocks and logs. Answers
 * are either literal hex, which pins the wire format, or come from AnswerTo, which uses the
 * driver's own footer code. A run passes through information, password and information again
 * before time and values are read, so a test that wants values must answer those steps first. The
 * later tests leave polling aside and cover settings files, tag normalisation and the saved model
 * of meters, groups and channels.
 */
#include "drivers/electric/UPIDeviceUnit.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ConfigSpace.h"
#include "drivers/electric/Sem3DeviceUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;

using test::Hex;

// An answer to the request: its function and control code, the given body and status, stamped
// with stamp (minute, hour, day, month, year - 2000).
TBytes AnswerTo(const TBytes& request, const TBytes& body, std::uint8_t status = 0,
                const TBytes& stamp = Hex("1E 0C 0F 06 18")) {
    // The address and function bytes are echoed because CheckUPIAnswer refuses an answer that
    // differs in either. Bytes 2 and 3 are the length and stay zero until the final size is known.
    TBytes frame{0xC3, request[1], 0, 0, request[4], request[5]};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(status);
    frame.insert(frame.end(), stamp.begin(), stamp.end());
    // Room for the control code and the CRC. It has to be added before the length is written, as
    // the length counts the whole frame: an empty body gives 6 + 1 + 5 + 4 = 16.
    frame.resize(frame.size() + 4);
    frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(frame.size() & 0xFF);
    // The control code stands before the CRC, low byte first, and must come back unchanged. With
    // repeat set, FillFooter writes this code instead of drawing a new one, which would also shift
    // the codes expected in later requests.
    auto code = static_cast<std::uint16_t>(request[request.size() - 4] | request[request.size() - 3] << 8);
    TUPIProtoHelper::FillFooter(frame, code, true);
    return frame;
}

// Fills the fields that the tests read back through DecodeUPIInfo: the serial 00 01 E2 40 =
// 123456, the number of devices at bytes 78 and 79, and the longest answer at bytes 80 and 81,
// high byte first, so 56 becomes 00 38.
TBytes InfoBody(std::uint16_t longestAnswer) {
    TBytes body(UPIInfoSize, 0);
    body[0] = 0xD1, body[1] = 0xDD, body[2] = 0xCC;  // "СЭМ" in the 8-bit code page
    body[64] = 0x00, body[65] = 0x01, body[66] = 0xE2, body[67] = 0x40;
    body[78] = 0, body[79] = 2;
    body[80] = static_cast<std::uint8_t>(longestAnswer >> 8);
    body[81] = static_cast<std::uint8_t>(longestAnswer & 0xFF);
    return body;
}

// High byte first, unlike the control code. Bytes 4 and 5 are read unchecked, so the empty result
// of an Exchange without a request must not be passed in.
std::uint16_t Func(const TBytes& request) {
    return static_cast<std::uint16_t>(request[4] << 8 | request[5]);
}

// Drives the device by hand through ProcessQueue, so the order of requests and their control codes
// can be predicted to the byte.
class UPIDevice : public ::testing::Test {
protected:
    // The 16-bit counter wraps, so the loop ends after at most 65536 calls and the first request
    // of a test gets code 1. The literal frames below contain the code and a CRC over it, so they
    // match only from this start.
    UPIDevice() {
        // Control codes come from one process-wide counter; each test starts where the program does,
        // at 0, whatever tests ran before it in this process.
        while (GetCmdCounter() != 0) {
        }
        test::JoinGroupOnLine(device, "УСПД", line);
    }
    void TearDown() override { test::StopOnLine(device, line); }

    // Tags have to be added before the information answer is taken, because the value blocks are
    // made then. Command, index and tariff shape counter requests; a current value is picked by
    // meter and channel alone. The full name is set because the log message about an excluded tag
    // quotes it.
    TUPITag* AddTag(const std::string& name, TUPITag::TValueType kind, std::uint16_t channel,
                    std::uint16_t meter = 1, std::uint16_t command = UPIFuncFromResetCounters,
                    std::int32_t index = 0, std::uint8_t tariff = 0) {
        auto* tag = new TUPITag();
        tag->SetName(name);
        tag->FValueType = kind;
        tag->FChannelNumber = channel;
        tag->FDeviceNumber = meter;
        tag->FCommand = command;
        tag->FParamIndex = index;
        tag->FTariff = tariff;
        tag->SetGroup(device.GetGroups().FindGroup("G"));
        tag->SetFullName("УСПД.G." + name);
        device.AddTag(tag);
        return tag;
    }
    // Returns null for an unknown name, and the tests dereference the result directly, so a
    // misspelt name crashes the test instead of failing a check.
    TTag* SystemTag(const std::string& name) {
        for (std::size_t i = 0; i < device.GetSystemTags().GetCount(); ++i)
            if (TTag* tag = device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }
    // Steps the device to its next request, answers it through the responder and lets the device
    // take the answer; the request (empty when none came).
    TBytes Exchange(const std::function<TBytes(const TBytes&)>& responder) {
        // A pass through the queue may produce no request, so up to five are tried. If there is
        // still none, the device is taken to have nothing to send, which is how a test sees the
        // wait in the password step.
        for (int i = 0; i < 5 && line.Queued() == 0; ++i) device.ProcessQueue();
        if (line.Queued() == 0) return {};
        line.Answer(responder);
        // Without this second pass the answer would not yet be processed, and checks made after
        // Exchange would see the state from before it.
        device.ProcessQueue();

        return line.requests.back();
    }
    // Answers by function: the information with the longest answer P, the password with status 6,
    // anything else from the table (silence when absent).
    TBytes Serve(std::uint16_t longestAnswer, std::map<std::uint16_t, TBytes> bodies = {}) {
        // Capturing by reference works because Exchange calls the responder before it returns. The
        // map is a copy, so operator[] may be used on it, and the count test keeps that operator
        // from inserting an empty body, which would be sent as a real answer instead of silence.
        return Exchange([&](const TBytes& r) {
            switch (Func(r)) {
                case UPIFuncInfo:
                    return AnswerTo(r, InfoBody(longestAnswer));
                case UPIFuncPassword:
                    return AnswerTo(r, {}, UPIStatusAccessOpen);
                default:
                    return bodies.count(Func(r)) ? AnswerTo(r, bodies[Func(r)]) : TBytes{};
            }
        });
    }
    // Runs the start of a run: information, password, information again.
    void OpenRun(std::uint16_t longestAnswer) {
        device.Start(true);
        for (int i = 0; i < 3; ++i) Serve(longestAnswer);
        // A failed ASSERT leaves this helper only, and the calling test carries on, so failures
        // after this one may just follow from a run that did not open.
        ASSERT_EQ(device.GetCurrentStep(), TUPIDevice::stOther);
    }
    template <typename TBlk>
    std::vector<TBlk*> Blocks() {
        // The order of GetReadBlocks is kept, which the packing test relies on when it compares
        // the counts block by block. Classes derived from TBlk are included.
        std::vector<TBlk*> out;
        for (TBlock* b : device.GetReadBlocks())
            if (auto* v = dynamic_cast<TBlk*>(b)) out.push_back(v);
        return out;
    }

    // Members are destroyed in reverse order, so the device goes first, while the line and the log
    // capture still exist. The capture comes first so that it is already running when the device
    // is constructed.
    test::TLogCaptureScope logs{{AppLogSourceName}};
    test::TAnsweringLine<TBytes> line;
    TSem3Device device;
};

// Follows a whole run against literal frames, so a change in byte order, length, CRC or numbering
// shows up here. Codes 1 to 5 go out in turn: information, password, information, time, current
// values.
TEST_F(UPIDevice, RunOpensAccessReadsInformationTimeAndCurrentValues) {
    TUPITag* power = AddTag("P", TUPITag::vtCurrent, 1, 3);
    TUPITag* voltage = AddTag("U", TUPITag::vtCurrent, 9, 3);
    device.Start(true);

    const TBytes info = Exchange([](const TBytes& r) { return AnswerTo(r, InfoBody(56)); });
    // Length 00 0A is 10 bytes: six of header, no body, then code 01 00 and the CRC.
    EXPECT_EQ(info, Hex("55 01 00 0A 00 D0 01 00 0D A0"));
    EXPECT_EQ(SystemTag("Информация")->GetValue().AsString(), "СЭМ");
    EXPECT_EQ(SystemTag("Заводской номер")->GetValue().AsInt64(), 123456);
    EXPECT_EQ(SystemTag("Количество устройств")->GetValue().AsInt64(), 2);
    EXPECT_EQ(SystemTag("Длина ответа")->GetValue().AsInt64(), 56);
    EXPECT_EQ(SystemTag("Длина ответа")->GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stPsw);  // nothing but poll-once blocks read yet

    // Length 00 10 is the bare overhead of 16 bytes: the body is empty, and status 06 follows the
    // function directly.
    const TBytes password =
        Exchange([](const TBytes&) { return Hex("C3 01 00 10 00 E0 06 1E 0C 0F 06 18 02 00 5C 4E"); });
    EXPECT_EQ(password, Hex("55 01 00 12 00 E0 00 00 00 00 00 00 00 00 02 00 EF EE"));
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stInfo);
    // The information is requested again once access is open. Its code is 3 because the password
    // request took 2.
    EXPECT_EQ(Serve(56), Hex("55 01 00 0A 00 D0 03 00 0C C0"));

    // The body runs from seconds to year, so 3B 3B 17 1F 0C 18 is 23:59:59 on 31.12.2024. The
    // stamp after the status starts at the minutes and has no seconds.
    const TBytes time = Exchange([](const TBytes&) {
        return Hex("C3 01 00 16 00 01 3B 3B 17 1F 0C 18 00 3B 17 1F 0C 18 04 00 A5 4F");
    });
    EXPECT_EQ(time, Hex("55 01 00 0A 00 01 04 00 5E C9"));
    EXPECT_EQ(SystemTag("Время")->GetValue().AsDateTime(), TDateTime::Encode(2024, 12, 31, 23, 59, 59));
    EXPECT_EQ(SystemTag("Год")->GetValue().AsInt64(), 2024);

    // Values come packed in the order of the set mask bits, not at the channel's own position. The
    // mask ends in 01 01, bits 0 and 8, for channels 1 and 9, so the first float 41 48 00 00 =
    // 12.5 is channel 1 and the second, 43 66 00 00 = 230, is channel 9.
    const TBytes current = Exchange([](const TBytes&) {
        return Hex("C3 01 00 18 00 F1 41 48 00 00 43 66 00 00 00 1E 0C 0F 06 18 05 00 B3 65");
    });
    EXPECT_EQ(current, Hex("55 01 00 18 00 F1 00 03 00 01 00 00 00 00 00 00 00 00 01 01 05 00 AA 31"));
    EXPECT_EQ(power->GetValue().AsDouble(), 12.5);
    EXPECT_EQ(voltage->GetValue().AsDouble(), 230.0);
    EXPECT_EQ(voltage->GetQuality(), OPC_QUALITY_GOOD);
    // The time is the answer's stamp 1E 0C 0F 06 18, that is minute 30, hour 12, 15.06.2024, and
    // not the moment of reading.
    EXPECT_EQ(voltage->GetUpdateTime(), TDateTime::Encode(2024, 6, 15, 12, 30));
    EXPECT_TRUE(device.GetConnectedTag()->GetValue().AsBool());
}

// Status 0 opens access just as status 6 does, and the second information request follows either.
// Status 4 later in the run sends the device back to the password step.
TEST_F(UPIDevice, PasswordStatusZeroOpensAccessAndStatusFourAsksForIt) {
    AddTag("P", TUPITag::vtCurrent, 1);
    device.Start(true);
    Serve(56);
    Exchange([](const TBytes&) { return Hex("C3 01 00 10 00 E0 00 1E 0C 0F 06 18 02 00 DC 64"); });
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stInfo);
    EXPECT_EQ(Func(Serve(56)), UPIFuncInfo);
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stOther);

    // An answer that asks for access: no repeat, the password step, which waits its 30 s.
    const std::size_t sent = line.requests.size();
    const TBytes time = Exchange([](const TBytes& r) { return AnswerTo(r, {}, UPIStatusNeedAccess); });
    EXPECT_EQ(Func(time), UPIFuncTime);
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stPsw);
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Устройство \"УСПД\": Устройство ответило кодом ошибки \"Для выполнения функции необходимо открытие "
        "доступа к УСПД\"!."));
    // The five passes in Exchange yield no request during the wait. The single request on top of
    // sent is the time request itself, so neither a repeat nor a password has gone out.
    EXPECT_TRUE(Serve(56).empty());
    EXPECT_EQ(line.requests.size(), sent + 1);
}

// A reply with an error status is still a complete reply, so the device moves on with a new
// request, where silence makes it repeat the old one.
TEST_F(UPIDevice, ErrorStatusIsNotRepeatedAndWrongSizeIsRefused) {
    device.Start(true);
    Exchange([](const TBytes& r) { return AnswerTo(r, {}, 2); });
    EXPECT_TRUE(
        logs.Capture().WaitFor("Устройство ответило кодом ошибки \"Запрашиваемые даные не готовы\"!"));
    // Not repeated: what comes next is a fresh information request.
    const std::string next = line.Peek();
    ASSERT_EQ(next.size(), 10u);
    // Byte 6 is the low byte of the control code. A repeat would still carry 1.
    EXPECT_EQ(static_cast<std::uint8_t>(next[6]), 2);
    EXPECT_TRUE(SystemTag("Длина ответа")->GetValue().IsNull());
    // 81 body bytes: the information is refused and no value blocks are made.
    Exchange([](const TBytes& r) { return AnswerTo(r, TBytes(81, 0)); });
    // This answer has status 0, so its body is held to the full size. The partial-answer test
    // sends an even shorter body with status 1, and there it is accepted.
    EXPECT_TRUE(logs.Capture().WaitFor("некорректный пакет c информацией"));
    EXPECT_TRUE(Blocks<TReadDataBlock>().empty());
}

// An empty vector from the responder stands for no answer. The second request equals the first in
// all bytes, CRC included, because the code is kept; a new one would read 02 00.
TEST_F(UPIDevice, SilenceIsRepeatedWithTheSameControlCode) {
    device.Start(true);
    EXPECT_EQ(Exchange([](const TBytes&) { return TBytes{}; }), Hex("55 01 00 0A 00 D0 01 00 0D A0"));
    EXPECT_TRUE(logs.Capture().WaitFor("Устройство \"УСПД\": Устройство не отвечает."));
    EXPECT_EQ(Serve(56), Hex("55 01 00 0A 00 D0 01 00 0D A0"));
    EXPECT_EQ(device.GetCurrentStep(), TUPIDevice::stPsw);
}

// An answer of 56 bytes has room for (56 - 16) / 4 = 10 floats, so 25 channels make blocks of 10,
// 10 and 5. Two tags on one channel share a bit and count as one parameter, so the extra tag does
// not change these counts.
TEST_F(UPIDevice, CurrentValuesPackByLongestAnswer) {
    for (int i = 1; i <= 25; ++i) {
        AddTag("T" + std::to_string(i), TUPITag::vtCurrent, static_cast<std::uint16_t>(i));
        if (i == 3) AddTag("Same", TUPITag::vtCurrent, 3);  // shares the bit of T3
    }
    // The request selects channels by a 64-bit mask, so channel 70 has no bit and the tag cannot
    // be polled.
    TUPITag* outside = AddTag("Far", TUPITag::vtCurrent, 70);
    device.Start(true);
    Serve(56);
    std::vector<int> counts;
    for (auto* b : Blocks<TCurrentValuesBlock>()) counts.push_back(b->FParamsCount);
    EXPECT_EQ(counts, (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(outside->GetQuality(), 4);
    const std::string excluded =
        "Тег \"УСПД.G.Far\" исключен из опроса: номер параметра 70 вне диапазона 1..64";
    EXPECT_TRUE(logs.Capture().WaitFor(excluded));
    // Counted before the restart below, which builds the blocks anew.
    EXPECT_EQ(logs.Capture().Count(excluded), 1u);

    // Below 20 bytes of answer: one parameter a request.
    test::StopOnLine(device, line);
    device.Start(true);
    // A longest answer of 18 makes UPIItemsPerRequest return 1, so the 25 numbered tags and the
    // extra one get a block each, while channel 70 still gets none.
    Serve(18);
    EXPECT_EQ(Blocks<TCurrentValuesBlock>().size(), 26u);  // "Same" no longer finds T3's block open
}

// The window is (56 - 16) / 4 = 10 channels wide. Channels 1, 2 and 5 fit in one request that
// starts at 1 and spans 5, including the untagged 3 and 4; channel 12 lies outside and gets a
// request of its own.
TEST_F(UPIDevice, CounterBlocksByWindowAndShortAnswers) {
    TUPITag* c1 = AddTag("C1", TUPITag::vtCounter, 1, 1, UPIFuncDayCounters, 1, 2);
    TUPITag* c2 = AddTag("C2", TUPITag::vtCounter, 2, 1, UPIFuncDayCounters, 1, 2);
    TUPITag* c5 = AddTag("C5", TUPITag::vtCounter, 5, 1, UPIFuncDayCounters, 1, 2);
    AddTag("C12", TUPITag::vtCounter, 12, 1, UPIFuncDayCounters, 1, 2);
    TUPITag* reset = AddTag("R", TUPITag::vtCounter, 1);
    TUPITag* resetLate = AddTag("R2", TUPITag::vtCounter, 2);
    OpenRun(56);
    std::vector<TBytes> counterBodies;
    // The day answer holds three floats, 1.5, 2.5 and 3.5, for a request of five channels, so
    // channel 5 at index 4 finds nothing and must become Null with uncertain quality. The
    // from-reset answer holds two records of a six-byte time and a float, 44 9A 50 00 = 1234.5.
    std::map<std::uint16_t, TBytes> bodies{
        {UPIFuncDayCounters, Hex("3F C0 00 00 40 20 00 00 40 60 00 00")},
        {UPIFuncFromResetCounters, Hex("00 1E 0C 0F 06 18 44 9A 50 00 00 1E 0C 0F 00 18 44 9A 50 00")},
    };
    for (int i = 0; i < 8; ++i) {
        // The stamp given here, 10:00 on 01.01.2025, differs from the time inside the first
        // record, so the checks on update times can tell which of the two was used.
        const TBytes r = Exchange([&](const TBytes& request) {
            const auto it = bodies.find(Func(request));
            return it == bodies.end() ? AnswerTo(request, Hex("00 1E 0C 0F 06 18"))
                                      : AnswerTo(request, it->second, 0, Hex("00 0A 01 01 19"));
        });
        // Cuts off the six header bytes and the four of code and CRC, so the comparison covers the
        // body alone and does not depend on numbering.
        if (!r.empty() && Func(r) == UPIFuncDayCounters)
            counterBodies.emplace_back(r.begin() + 6, r.end() - 4);
    }
    EXPECT_EQ(counterBodies,
              (std::vector<TBytes>{Hex("00 01 00 05 00 01 02 01"), Hex("00 0C 00 01 00 01 02 01")}));
    EXPECT_EQ(c1->GetValue().AsDouble(), 1.5);
    EXPECT_EQ(c2->GetValue().AsDouble(), 2.5);
    EXPECT_TRUE(c5->GetValue().IsNull());
    EXPECT_EQ(c5->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(reset->GetValue().AsDouble(), 1234.5);
    EXPECT_EQ(reset->GetUpdateTime(), TDateTime::Encode(2024, 6, 15, 12, 30, 0));
    // Month 0 in its record: the answer's own stamp.
    EXPECT_EQ(resetLate->GetUpdateTime(), TDateTime::Encode(2025, 1, 1, 10, 0, 0));
}

TEST_F(UPIDevice, PartialAnswersSetOnlyWhatTheirBodiesHold) {
    AddTag("P", TUPITag::vtCurrent, 1);
    AddTag("U", TUPITag::vtCurrent, 2);
    device.Start(true);
    // Status 1 with the information cut after the serial number: the rest reads Null, and with
    // no longest answer known every parameter goes alone.
    TBytes cut = InfoBody(56);
    // 70 bytes keep the serial at 64 to 67 and the first count at 68, and lose the longest answer
    // at 80.
    cut.resize(70);
    Exchange([&](const TBytes& r) { return AnswerTo(r, cut, 1); });
    EXPECT_EQ(SystemTag("Заводской номер")->GetValue().AsInt64(), 123456);
    EXPECT_TRUE(SystemTag("Длина ответа")->GetValue().IsNull());
    EXPECT_EQ(SystemTag("Длина ответа")->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(Blocks<TCurrentValuesBlock>().size(), 2u);

    // Both steps must be answered before the device asks for the time.
    Serve(56);  // password
    Serve(56);  // information
    // Day 0: the single tags take the bytes, the date-time is Null.
    const TBytes time = Exchange([](const TBytes& r) { return AnswerTo(r, Hex("05 04 03 00 02 19")); });
    ASSERT_EQ(Func(time), UPIFuncTime);
    EXPECT_EQ(SystemTag("День")->GetValue().AsInt64(), 0);
    // The year byte 19 is 25, counted from 2000.
    EXPECT_EQ(SystemTag("Год")->GetValue().AsInt64(), 2025);
    EXPECT_TRUE(SystemTag("Время")->GetValue().IsNull());
    EXPECT_EQ(SystemTag("Время")->GetQuality(), OPC_QUALITY_UNCERTAIN);
}

// The columns do not include the value type: it is carried by the section a row stands in, and the
// import has to restore it from there. A name that contains the separator is written in quotes and
// must come back without them.
TEST_F(UPIDevice, SettingsFileHasBothTagSections) {
    TUPITag* current = AddTag("P;1", TUPITag::vtCurrent, 9, 3);
    current->SetDescription("Мощность");
    AddTag("E", TUPITag::vtCounter, 12, 1, UPIFuncMonthCounters, 1, 2);
    const std::string dir = test::MakeTempDir("upicsv");
    device.ExportTo(dir + "/u.csv");
    // The file is in the 8-bit code page and is converted so that it can be compared with the
    // UTF-8 literals here.
    const std::string text = AnsiToUtf8(test::ReadFile(dir + "/u.csv"));
    const std::string header =
        std::string("name;group;desc;period;rperiod;updchanges;channum;devnum;tarrif;index;cmd;") +
        ImportCSVTexts::TagMQTTHeader;
    // The row ends with channel 9, meter 3, tariff 0, index 0 and command 133, in the order of the
    // header.
    EXPECT_NE(text.find("currenttags\r\n" + header + "\r\n\"P;1\";G;Мощность;1000;1000;False;9;3;0;0;133;"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("counttags\r\n" + header + "\r\nE;G;;1000;1000;False;12;1;2;1;66;"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("blocks"), std::string::npos);

    TSem3Device copy;
    test::JoinGroupOnLine(copy, "УСПД", line);
    copy.ImportFrom(dir + "/u.csv");
    ASSERT_EQ(copy.GetTags().GetCount(), 2u);
    auto* a = dynamic_cast<TUPITag*>(copy.GetTags().GetItem(0));
    auto* b = dynamic_cast<TUPITag*>(copy.GetTags().GetItem(1));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetName(), "P;1");
    EXPECT_EQ(a->FValueType, TUPITag::vtCurrent);
    EXPECT_EQ(a->FDeviceNumber, 3);
    EXPECT_EQ(a->GetVarType(), varSingle);
    EXPECT_EQ(b->FValueType, TUPITag::vtCounter);
    EXPECT_EQ(b->FCommand, UPIFuncMonthCounters);
    EXPECT_EQ(b->FParamIndex, 1);
    EXPECT_EQ(b->FTariff, 2);
    EXPECT_EQ(b->FChannelNumber, 12);
    // TearDown stops only the fixture's device, so this one is stopped before it goes out of
    // scope.
    copy.Stop();
}

// Command 241 is 0xF1, the function of the current values request, and loads as 133, whereas 66 is
// kept. The node has no meter number, which reads as 1.
TEST_F(UPIDevice, TagSettingsAndCommandNormalised) {
    TXmlDocument doc;
    TXmlNode node = doc.append_child("tag");
    node.append_attribute("name") = "A";
    node.append_attribute("cmd") = "241";
    node.append_attribute("chnum") = "7";
    node.append_attribute("valtype") = "1";
    TUPITag tag;
    tag.LoadSettings(node);
    EXPECT_EQ(tag.FCommand, 133);
    EXPECT_EQ(tag.FChannelNumber, 7);
    EXPECT_EQ(tag.FDeviceNumber, 1);
    EXPECT_EQ(tag.FValueType, TUPITag::vtCounter);
    node.attribute("cmd") = "66";
    tag.LoadSettings(node);
    EXPECT_EQ(tag.FCommand, 66);

    TUpiGroup group(nullptr);
    TUpiChannel channel(&group);
    channel.Name = "Ввод 1.Фаза A";
    channel.Number = 4;
    channel.Command = UPIFuncMonthCounters;
    channel.ParamIndex = 1;
    channel.Tariff = 2;
    tag.BindParam(channel);
    // The dot joins the parts of a full name such as УСПД.G.P, so one inside a channel name is
    // replaced by an underscore.
    EXPECT_EQ(tag.GetName(), "Ввод 1_Фаза A");
    EXPECT_EQ(tag.FCommand, UPIFuncMonthCounters);
    EXPECT_EQ(tag.FValueType, TUPITag::vtCounter);
    EXPECT_EQ(tag.FTariff, 2);
}

// ---- model ----

std::unique_ptr<TUpiUspd> OneMeter() {
    // DeviseTypes and Selected are filled here so that the round trip can show that neither comes
    // back from the file.
    auto uspd = std::make_unique<TUpiUspd>();
    uspd->Serial = 777;
    uspd->ObjectName = "Подстанция";
    uspd->DeviseTypes[3] = "СЭТ";
    auto meter = std::make_unique<TUpiCounterUnit>();
    meter->Name = "СЭТ";
    meter->Number = 5;
    meter->Serial = 123456;
    meter->NetNum = 9;
    meter->ChannelsCount = 1;
    auto group = std::make_unique<TUpiGroup>(nullptr);
    group->Name = "От сброса";
    auto channel = std::make_unique<TUpiChannel>(nullptr);
    channel->Name = "Канал 1 (сумма)";
    channel->Number = 1;
    channel->DeviceNumber = 5;
    channel->Command = UPIFuncFromResetCounters;
    channel->Selected = true;
    // The unique_ptr is empty after the move, so all fields of the channel have to be set before
    // this line; the same holds for the group and the meter below.
    group->AddChannel(std::move(channel));
    meter->AddGroup(std::move(group));
    uspd->AddCounter(std::move(meter));
    return uspd;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Returns the text of the whole configuration, so a test can search it for elements that should be
// absent or repeated.
std::string SaveToXml(TUPIDevice& device) {
    auto config = CreateXmlConfig();
    device.SaveUspdConfig(*config->GetRootNode()->AppendNode("device"));
    return config->GetAsText();
}

// Meters are looked up by number and groups by name after loading, and the parent pointers must
// lead to the newly loaded objects.
TEST_F(UPIDevice, ModelSavesAndLoadsBack) {
    device.SetUspd(OneMeter());
    auto config = CreateXmlConfig();
    device.SaveUspdConfig(*config->GetRootNode()->AppendNode("device"));
    const TXmlNode element = XmlConfigDocument(*config).document_element().child("device");
    EXPECT_EQ(std::distance(element.children("uspd").begin(), element.children("uspd").end()), 1);
    const TXmlNode chan = element.child("uspd").child("counter").child("ugroup").child("chan");
    EXPECT_STREQ(element.child("uspd").child("counter").attribute("num").value(), "5");
    EXPECT_STREQ(chan.attribute("cmd").value(), "133");

    TSem3Device loaded;
    loaded.Init();
    loaded.LoadUspdConfig(element);
    ASSERT_NE(loaded.GetUspd(), nullptr);
    const TUpiUspd& u = *loaded.GetUspd();
    EXPECT_EQ(u.Serial, 777u);
    EXPECT_EQ(u.ObjectName, "Подстанция");
    EXPECT_TRUE(u.DeviseTypes.empty());
    ASSERT_EQ(u.Counters.size(), 1u);
    const TUpiCounterUnit& m = *u.Counters.at(5);
    EXPECT_EQ(m.Name, "СЭТ");
    EXPECT_EQ(m.Serial, 123456u);
    EXPECT_EQ(m.NetNum, 9);
    ASSERT_EQ(m.Groups.size(), 1u);
    const TUpiGroup& g = *m.Groups.at("От сброса");
    EXPECT_EQ(g.Parent, &m);
    ASSERT_EQ(g.Channels.size(), 1u);
    const TUpiChannel& c = *g.Channels[0];
    EXPECT_EQ(c.Name, "Канал 1 (сумма)");
    EXPECT_EQ(c.Command, UPIFuncFromResetCounters);
    EXPECT_EQ(c.DeviceNumber, 5);
    EXPECT_FALSE(c.CurrentValues);
    EXPECT_FALSE(c.Selected);
    EXPECT_EQ(c.Parent, &g);

    // An empty meter map saves nothing, so a load gives no model.
    device.SetUspd(std::make_unique<TUpiUspd>());
    EXPECT_EQ(SaveToXml(device).find("uspd"), std::string::npos);
}

// Two meters with number 5 clash on loading: no model is built and the error is logged, yet the
// element that was read is saved back, so a failed load does not cost the user the stored
// configuration.
TEST_F(UPIDevice, UnreadableModelIsLoggedAndKept) {
    TXmlDocument doc;
    TXmlNode node = doc.append_child("device");
    node.append_attribute("name") = "УСПД";
    TXmlNode uspd = node.append_child("uspd");
    for (int i = 0; i < 2; ++i) uspd.append_child("counter").append_attribute("num") = "5";
    TSem3Device loaded;
    loaded.Init();
    loaded.LoadSettings(node);
    EXPECT_EQ(loaded.GetUspd(), nullptr);
    EXPECT_TRUE(logs.Capture().WaitFor(
        "Ошибка чтения конфигурации УСПД \"УСПД\": Счетчик с номером 5 уже существует"));
    // Both meters go back to the file as they were.
    EXPECT_EQ(Count(SaveToXml(loaded), "<counter num=\"5\""), 2u) << SaveToXml(loaded);

    // A read of the concentrator replaces it.
    loaded.SetUspd(OneMeter());
    // One meter rather than three: the element kept from the failed load is dropped once a model
    // is set.
    EXPECT_EQ(Count(SaveToXml(loaded), "<counter "), 1u);
}

}  // namespace
}  // namespace orvik
