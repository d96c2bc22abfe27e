// The Pulsar counter over Modbus: its register map, its tags, and archive reads served from a meter
// the test plays on a serial line (RTU, unit 1).
#include "drivers/heat/PulsarModbus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "drivers/modbus/testing/ModbusTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/TestPeers.h"

namespace orvik {
namespace {

using TBytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Takes two hex digits and skips one separator, so "01 05" gives 1 and 5. The text needs exactly
// one character between bytes; a space at the end is harmless.
TBytes Bytes(const std::string& text) {
    TBytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Frames as text, so a mismatch shows where.
std::string Hex(const TBytes& bytes) {
    std::string out;
    // The space after the last byte is kept; both sides of a comparison go through here, and Bytes
    // can read the text back.
    for (std::uint8_t b : bytes) out += fmt::format("{:02X} ", b);
    return out;
}

TDateTime PulsarModbusAt(int year, int month, int day, int hour = 0) {
    return TDateTime::Encode(year, month, day, hour);
}

// A meter on the wire: a clock, current values, flag coils, and archives that answer each command
// with a value per record (the record's day and hour, or NaN where the test says).
struct TMeterModel {
    TBytes Clock = Bytes("18 03 0F 0A 1E 00");  // 15.03.2024 10:30:00
    // The seven command registers as bytes: 0-5 the start (year, month, day, hour, minute,
    // second), 6-11 the end in the same order, 12 the archive type, 13 the channel.
    std::array<std::uint8_t, 14> Command{};
    std::uint16_t Current[2] = {0x4148, 0x0000};  // 12.5
    // Coils not yet written read as false, since looking one up in the map creates it so.
    std::map<std::uint16_t, bool> Coils;
    std::function<bool(TDateTime)> IsNaN = [](TDateTime) { return false; };
    // Whole request frames in order of arrival; tests clear the list to count from a chosen
    // moment.
    std::vector<TBytes> Requests;

    // Puts the record's time into its value, so a shifted window shows up as wrong numbers: 5
    // March gives 305.0, 15 March 10:00 gives 315.10.
    static float RecordValue(TDateTime t) {
        const TDateTimeParts p = t.Decode();
        return static_cast<float>(p.Month * 100 + p.Day) + static_cast<float>(p.Hour) / 100.0f;
    }
    // Answers with one float per two registers, beginning at the commanded start and stepping one
    // period per record. The commanded end is not looked at: the size of the read decides how many
    // records go out, so surplus ones must be dropped by the device.
    TBytes Archive(std::uint16_t registers) const {
        TBytes data;
        TDateTime t;
        const int type = Command[12];
        // The year byte counts from 2000: 0x18 is 24, hence 2024. A start that is no valid time
        // falls back to a default one.
        if (!TDateTime::TryEncode(Command[0] + 2000, Command[1], Command[2], Command[3], 0, 0, 0, t)) t = {};
        for (int k = 0; k < registers / 2; ++k) {
            float v = IsNaN(t) ? std::numeric_limits<float>::quiet_NaN() : RecordValue(t);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            // High byte first, the order the mf_3210 format of the archive tags expects.
            for (int shift : {24, 16, 8, 0}) data.push_back(static_cast<std::uint8_t>(bits >> shift));
            // Type 1 steps by an hour, 2 by a day, and other values by a month.
            t = PulsarBorderTime(type == 1 ? TPulsarPeriod::ppHour
                                           : (type == 2 ? TPulsarPeriod::ppDay : TPulsarPeriod::ppMonth),
                                 1, t);
        }
        return data;
    }
    // Records the request and builds the reply from the unit and function bytes plus a body per
    // function. The packet helper turns it into a complete RTU frame. Functions other than 1, 3, 5
    // and 16 get a reply with no body.
    TBytes Answer(const TBytes& request) {
        Requests.push_back(request);
        const std::uint8_t function = request[1];
        const std::uint16_t start = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
        // A register or coil count for reads and for function 16; in a function 5 request these
        // two bytes carry the coil state instead.
        const std::uint16_t count = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
        TBytes pdu{request[0], function};
        if (function == 3) {
            TBytes data;
            if (start == 0)
                data = Clock;
            else if (start == 0x20)
                data = {static_cast<std::uint8_t>(Current[0] >> 8), static_cast<std::uint8_t>(Current[0]),
                        static_cast<std::uint8_t>(Current[1] >> 8), static_cast<std::uint8_t>(Current[1])};
            else if (start == 0x100)
                data = Archive(count);
            // Fits the data to the count asked for: a one-register clock read gets the first two
            // of the six clock bytes, and addresses the model does not know read as zeros.
            data.resize(2 * std::size_t{count});
            pdu.push_back(static_cast<std::uint8_t>(data.size()));
            pdu.insert(pdu.end(), data.begin(), data.end());
        } else if (function == 1) {
            // Coils are packed eight to a byte, lowest bit first: ten coils take two bytes, and
            // the tenth is bit 1 of the second.
            TBytes data((count + 7) / 8, 0);
            for (int i = 0; i < count; ++i)
                if (Coils[static_cast<std::uint16_t>(start + i)])
                    data[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
            pdu.push_back(static_cast<std::uint8_t>(data.size()));
            pdu.insert(pdu.end(), data.begin(), data.end());
        } else if (function == 16) {
            // The header of a function 16 request is seven bytes: unit, function, start, count and
            // byte count. The 14 command bytes follow and are kept for the archive read that comes
            // later.
            if (start == 3 && request.size() >= 7 + 14) std::memcpy(Command.data(), &request[7], 14);
            // A normal write reply repeats the start address and the register count.
            pdu.insert(pdu.end(), request.begin() + 2, request.begin() + 6);
        } else if (function == 5) {
            // Modbus sends FF 00 for on and 00 00 for off, so the high byte decides.
            Coils[start] = request[4] == 0xFF;
            pdu.insert(pdu.end(), request.begin() + 2, request.begin() + 6);
        }
        return MakeModbusRTUPacket(pdu);
    }
    // Counts requests by function and start address alone. A polled clock tag also reads from
    // register 0 and would be counted together with the archive's clock reads.
    std::size_t Count(std::uint8_t function, std::uint16_t start) const {
        std::size_t n = 0;
        for (const TBytes& r : Requests)
            if (r[1] == function && (r[2] << 8 | r[3]) == start) ++n;
        return n;
    }
    // Returns the function 16 frames whole, so command byte n sits at index 7 + n: the channel,
    // byte 13, is at index 20.
    std::vector<TBytes> Commands() const {
        std::vector<TBytes> out;
        for (const TBytes& r : Requests)
            if (r[1] == 16) out.push_back(r);
        return out;
    }
};

// Drives the device by hand in a single thread. Step advances the pool and the device, Pending
// shows the request waiting on Line, and ServeOne lets Meter answer it. Nothing moves between
// these calls, so a test can check each frame before its answer, or change the meter, the cancel
// flag or the channel state at an exact point of an exchange.
class PulsarModbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        CreateModbusTasksPool();
        Line.SetName("COM");
        // Connected from the outset, so requests can be queued as soon as the device starts.
        Line.SetConnectedState(csConnected);
        Device.Init();
        Device.SetName("Dev1");
        Device.SetChannel(0, &Line);
    }
    void TearDown() override {
        // The device stops while the task pool still exists; the pool is freed after it.
        Device.Stop();
        FreeModbusTasksPool();
    }
    // An unknown row name fails the test and returns null. The device takes ownership of the tag,
    // so the pointer handed back is borrowed.
    TPulsarModbusTag* AddTag(const std::string& fullName) {
        const TPulsarModbusParam* param = Device.FindParam(fullName);
        EXPECT_TRUE(param) << fullName;
        if (!param) return nullptr;
        TGroup* group = Device.GetGroups().FindGroup(param->FGroupName);
        if (!group) {
            auto owned = std::make_unique<TGroup>(true);
            owned->SetName(param->FGroupName);
            group = owned.get();
            Device.GetGroups().Add(owned.release());
        }
        auto tag = Device.CreateTagFromParam(*param);
        // Read once per run, so the archive exchanges are not interleaved with it.
        tag->SetPeriod(0, 3600000);
        tag->SetPeriod(1, 3600000);
        tag->SetGroup(group);
        TPulsarModbusTag* raw = tag.get();
        Device.AddTag(tag.release());
        return raw;
    }
    // One turn of the work: the pool's tasks first, then the device's own queue. A request or a
    // result may need several turns to appear.
    void Step() {
        ModbusTasksPool()->ProcessTasks();
        Device.ProcessQueue();
    }
    // Steps until a request is queued; empty when none comes.
    TBytes Pending(int steps = 5) {
        // Stops stepping as soon as something is queued, so a request that already waits is
        // returned without moving the device on.
        for (int i = 0; i < steps && Line.Queued() == 0; ++i) Step();
        TBytes out;
        // A waiting write is looked at before the reads. The request stays in its queue, so
        // calling ServeOne after checking a frame answers that same frame.
        TTasksQueue& queue = Line.GetWriteQueue().GetIsEmpty() ? Line.GetReadQueue() : Line.GetWriteQueue();
        if (!queue.GetIsEmpty()) {
            const auto data = queue.GetItem(0)->GetSendData();
            out.assign(data.begin(), data.end());
        }
        return out;
    }
    // Starts with the current value of channel 1 read, so the device is connected.
    void StartConnected() {
        AddTag("Текущие значения.Канал №1");
        Device.Start(false);
        // The first good answer turns the connected tag on, which the tests need before they queue
        // archive reads.
        ServeOne();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(Device.GetConnectedTag()->GetValue().AsBool());
    }
    // Returns false when no request turned up. The Step after the answer lets the device take it
    // in, so the state can be checked on return.
    bool ServeOne() {
        const TBytes request = Pending();
        if (request.empty()) return false;
        Line.Serve(Meter.Answer(request));
        Step();
        return true;
    }
    // Matches the tag name and its group name, so it works without full names having been updated.
    // Returns null when the channel has no such tag.
    THistoryTag* History(const std::string& group, int channel) {
        const std::string name = "Канал №" + std::to_string(channel);
        for (std::size_t i = 0; i < Device.GetHistoryTags().GetCount(); ++i) {
            TTag* tag = Device.GetHistoryTags().GetItem(static_cast<long>(i));
            if (tag->GetName() == name && tag->GetGroup()->GetName() == group)
                return static_cast<THistoryTag*>(tag);
        }
        return nullptr;
    }
    // Makes one values set per tag in the given order, so set i belongs to tags[i], and a tag may
    // be named twice. The caller owns the operation and must keep it, and the cancel flag, alive
    // until the read has ended.
    std::unique_ptr<THistoryOperation> Queue(TDateTime start, TDateTime end, std::vector<THistoryTag*> tags,
                                             const std::atomic<bool>* cancel = nullptr) {
        TOPCWriteSectionGuard section;
        auto operation = std::make_unique<THistoryOperation>(cancel);
        operation->FStartTime = start;
        operation->FEndTime = end;
        operation->FBound = true;
        for (THistoryTag* tag : tags) operation->AddValuesSet(0, tag);
        Device.AddHistoryOperation(operation.get());
        return operation;
    }
    // Serves the meter until the operation is ready (the device waits its 100 ms between command and
    // read on its own; the bound is loose).
    bool Drive(THistoryOperation& operation) {
        // Sleeps only when no request is waiting, which lets the device's pause run out. The
        // result says that the operation ended, not that it succeeded; callers check FSuccess
        // themselves.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!operation.GetReady() && std::chrono::steady_clock::now() < until) {
            if (!ServeOne()) std::this_thread::sleep_for(5ms);
        }
        return operation.GetReady();
    }
    // Flattens one set into time and value pairs. A missing set gives an empty list, and qualities
    // are appended to whatever the caller's vector already holds.
    std::vector<std::pair<TDateTime, TVariant>> Values(const THistoryOperation& operation,
                                                       std::size_t set = 0,
                                                       std::vector<std::uint32_t>* qualities = nullptr) {
        std::vector<std::pair<TDateTime, TVariant>> out;
        const THistoryValuesSet* values = operation.GetItems(set);
        for (std::size_t i = 0; values && i < values->GetCount(); ++i) {
            out.emplace_back(values->GetValue(i)->TimeStamp, values->GetValue(i)->Value);
            if (qualities) qualities->push_back(values->GetValue(i)->Quality);
        }
        return out;
    }

    // Line is declared before Device, so it is destroyed after the device that points to it.
    test::TModbusLogCapture Log;
    test::TManualSerialChannel Line;
    TPulsarModbusCounter Device;
    TMeterModel Meter;
};

// ---- the register map and the tags ----

TEST_F(PulsarModbusTest, RegisterMapCountsAndRowsForBothCounterTypes) {
    // The row counts add up from the groups. Sixteen channels: 6 clock rows, 4 * 16 channel rows,
    // 20 flags (16 diodes and 4 others), 14 command rows and 62 archive rows make 166. Each
    // channel accounts for five rows, so ten channels give 30 fewer, 136. History tags are three
    // per channel: 48 and 30.
    struct Case {
        TPulsarModbusType type;
        std::size_t rows;
        int lastChannel;
        std::uint16_t lastDiode;
        std::size_t historyTags;
    };
    for (const Case& c : {Case{TPulsarModbusType::pmtCH16, 166, 16, 31, 48},
                          Case{TPulsarModbusType::pmtCH10, 136, 10, 25, 30}}) {
        TXmlDocument doc;
        // Without a "countertype" attribute the sixteen-channel type stays; 0 selects ten
        // channels.
        LoadXmlText(doc, c.type == TPulsarModbusType::pmtCH10 ? R"(<device countertype="0"/>)" : "<device/>");
        TPulsarModbusCounter counter;
        counter.Init();
        counter.LoadSettings(doc.child("device"));
        EXPECT_EQ(counter.FCounterType, c.type);
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(counter.GetParamsCount(), c.rows);
        EXPECT_EQ(counter.GetDateTimeTags().size(), 6u);
        EXPECT_EQ(counter.GetArchiveCmdTags().size(), 14u);
        EXPECT_EQ(counter.GetArchiveReadTags().size(), 62u);
        EXPECT_EQ(counter.GetHistoryTags().GetCount(), c.historyTags);
        const std::string last = "Канал №" + std::to_string(c.lastChannel);
        EXPECT_TRUE(counter.FindParam("Длительности пауз." + last));
        // The first channel past the last must be absent, which a row count alone would not show.
        EXPECT_FALSE(counter.FindParam("Длительности пауз.Канал №" + std::to_string(c.lastChannel + 1)));
        const auto* diode =
            counter.FindParam("Флаги контроллера.Ошибка диода №" + std::to_string(c.lastChannel));
        ASSERT_TRUE(diode);
        // Diode flags begin at coil 16, so number 10 is coil 25 and number 16 is coil 31.
        EXPECT_EQ(diode->FAddres, c.lastDiode);
        EXPECT_EQ(counter.GetParam(0)->FFullName, "Системное время.Год");
        EXPECT_EQ(counter.GetParam(static_cast<long>(c.rows) - 1)->FFullName,
                  "Массив архивных значений.Архивное значение №62");
        // An index one past the last row gives null.
        EXPECT_FALSE(counter.GetParam(static_cast<long>(c.rows)));
    }
    const std::vector<std::string> groups{
        "Системное время",   "Текущие значения",  "Веса импульсов",        "Длительности импульсов",
        "Длительности пауз", "Флаги контроллера", "Команда чтения архива", "Массив архивных значений"};
    EXPECT_EQ(Device.GetParamsGroups(), groups);
    EXPECT_EQ(Device.GetParamsList("Системное время").size(), 6u);
    EXPECT_EQ(Device.FindParam("Флаги контроллера.Признак автоперехода")->FDescription,
              "Автоматический перевод часов на летнее время и обратно");
}

// Checks how a row becomes a tag: addresses below 0x1000 turn into coils, the others into holding
// registers, and read and write addresses are the same.
TEST_F(PulsarModbusTest, TagsBindToRegistersCoilsAndByteFields) {
    struct Case {
        std::string row;
        TModbusSpaceType space;
        std::uint16_t address;
        TVarType type;
        TModbusFormat format;
        int regs;
        bool readOnly;
        int firstBit, lastBit;
    };
    // Year and month share register 0 and differ only in their bits, 0-7 and 8-15. Archive values
    // take two registers each from 0x100, so number 62 is at 0x100 + 2 * 61 = 0x17A.
    for (const Case& c : {
             Case{"Текущие значения.Канал №1", msRHR, 0x20, varSingle, mf_3210, 2, false, -1, -1},
             Case{"Системное время.Год", msRHR, 0, varWord, mf_01, 1, false, 0, 7},
             Case{"Системное время.Месяц", msRHR, 0, varWord, mf_01, 1, false, 8, 15},
             Case{"Флаги контроллера.Ошибка диода №1", msRC, 16, varBoolean, mf_None, 1, true, -1, -1},
             Case{"Флаги контроллера.Неисправность EEPROM", msRC, 47, varBoolean, mf_None, 1, false, -1, -1},
             Case{"Массив архивных значений.Архивное значение №62", msRHR, 0x17A, varSingle, mf_3210, 2,
                  false, -1, -1},
         }) {
        SCOPED_TRACE(c.row);
        const auto tag = Device.CreateTagFromParam(*Device.FindParam(c.row));
        EXPECT_EQ(tag->FSpaceType, c.space);
        EXPECT_EQ(tag->FAddr, c.address);
        EXPECT_EQ(tag->FWriteAddr, c.address);
        EXPECT_EQ(tag->GetVarType(), c.type);
        EXPECT_EQ(tag->FDataFormat, c.format);
        // The register count is checked for register rows only; coils have none worth checking.
        if (c.type != varBoolean) {
            EXPECT_EQ(tag->GetRegsCount(), c.regs);
        }
        EXPECT_EQ(tag->GetReadOnly(), c.readOnly);
        EXPECT_EQ(tag->FReadOnly, c.readOnly);
        EXPECT_EQ(tag->FInternalName, c.row);
        // The visible name is the part of the row name after the dot; the group part goes into the
        // internal name.
        EXPECT_EQ(tag->GetName(), c.row.substr(c.row.find('.') + 1));
        if (c.firstBit >= 0) {
            EXPECT_TRUE(tag->FEnableBits);
            EXPECT_EQ(tag->FFirstBit, c.firstBit);
            EXPECT_EQ(tag->FLastBit, c.lastBit);
        }
    }
    // With 20 registers an archive chunk holds ten records, the size that the frames in the
    // archive tests below assume.
    EXPECT_EQ(Device.FMaxRegsCount, 20);
    EXPECT_FALSE(Device.FPollAfterWrite);
    EXPECT_EQ(Device.FRegsBreak, 1);
    EXPECT_EQ(Device.FBitsBreak, 1);
}

TEST_F(PulsarModbusTest, CurrentValueAndClockBytesAreReadAsTheMapSays) {
    auto* current = AddTag("Текущие значения.Канал №1");
    auto* year = AddTag("Системное время.Год");
    auto* month = AddTag("Системное время.Месяц");
    Device.Start(false);
    // Two requests are expected: one for the register that year and month share, one for the two
    // registers of the current value. Each is noted before it is answered.
    std::vector<TBytes> sent;
    for (int i = 0; i < 2; ++i) {
        sent.push_back(Pending());
        ServeOne();
    }
    EXPECT_EQ(Hex(sent[0]), Hex(MakeModbusRTUPacket(Bytes("01 03 00 00 00 01"))));
    EXPECT_EQ(Hex(sent[1]), Hex(Bytes("01 03 00 20 00 02 C5 C1")));
    EXPECT_FLOAT_EQ(current->GetValue().AsDouble(), 12.5);
    EXPECT_EQ(current->GetQuality(), OPC_QUALITY_GOOD);
    // The wire carries 18 03. The mf_01 order makes the first byte the low one, so bits 0-7 give
    // 0x18 and bits 8-15 give 3. The year stays 24, without its century.
    EXPECT_EQ(year->GetValue().AsInt64(), 0x18);
    EXPECT_EQ(month->GetValue().AsInt64(), 3);
}

TEST_F(PulsarModbusTest, ChannelOneAloneIsOneRequestAndCoilZeroIsWritten) {
    AddTag("Текущие значения.Канал №1");
    Device.Start(false);
    EXPECT_EQ(Hex(Pending()), Hex(Bytes("01 03 00 20 00 02 C5 C1")));
    ServeOne();
    // Read blocks are built from the tags at start, so the device is stopped before the new tag is
    // added and started again.
    Device.Stop();
    auto* dst = AddTag("Флаги контроллера.Признак автоперехода");
    Device.Start(false);
    // The coil and the current value are in different register spaces and need a request each.
    ServeOne();
    ServeOne();
    ASSERT_TRUE(Device.GetConnectedTag()->GetValue().AsBool());
    Meter.Requests.clear();
    dst->SetWriteValue(TVariant(true));
    Device.AddWriteTag(dst);
    // Function 5 to coil 0, with FF 00 for on.
    EXPECT_EQ(Hex(Pending()), Hex(Bytes("01 05 00 00 FF 00 8C 3A")));
    ServeOne();
    EXPECT_TRUE(Meter.Coils[0]);
}

TEST_F(PulsarModbusTest, LoadKeepsUnknownRowsAsPlainTagsAndAssignDropsThem) {
    TXmlDocument doc;
    // The ten-channel map has no channel 12, so the second tag finds no row. The first has one,
    // and its "addr" of 99 must give way to the map's. "regsbreak" is set to 7 to show that the
    // file's value does not win.
    LoadXmlText(doc, R"(<device countertype="0" trycount="5" regsbreak="7">
        <groups><group name="Текущие значения"/></groups>
        <tags>
          <tag group="Текущие значения" name="Канал №1" intname="Текущие значения.Канал №1" addr="99"/>
          <tag group="Текущие значения" name="Канал №12" intname="Текущие значения.Канал №12" addr="5"/>
        </tags></device>)");
    TPulsarModbusCounter loaded;
    loaded.Init();
    loaded.LoadSettings(doc.child("device"));
    EXPECT_EQ(loaded.FCounterType, TPulsarModbusType::pmtCH10);
    EXPECT_EQ(loaded.FTryCount, 5u);
    EXPECT_EQ(loaded.FTryDelay, 1000u);
    EXPECT_EQ(loaded.FRegsBreak, 1);
    EXPECT_EQ(loaded.FMaxRegsCount, 125);  // a file without "maxregs" takes the Modbus default
    EXPECT_EQ(loaded.GetParamsCount(), 136u);
    EXPECT_EQ(loaded.GetHistoryTags().GetCount(), 30u);
    ASSERT_EQ(loaded.GetTags().GetCount(), 2u);
    auto* bound = static_cast<TPulsarModbusTag*>(loaded.GetTags().GetItem(0));
    auto* plain = static_cast<TPulsarModbusTag*>(loaded.GetTags().GetItem(1));
    EXPECT_EQ(bound->FAddr, 0x20);
    EXPECT_EQ(bound->FDataFormat, mf_3210);
    // An empty internal name marks a tag that is bound to no row; it keeps the address from the
    // file.
    EXPECT_TRUE(plain->FInternalName.empty());
    EXPECT_EQ(plain->FAddr, 5);

    // Copying goes by the register map, so only the tag with a row arrives in the clone.
    auto copy = loaded.CloneSelf();
    auto& clone = dynamic_cast<TPulsarModbusCounter&>(*copy);
    EXPECT_EQ(clone.FCounterType, TPulsarModbusType::pmtCH10);
    EXPECT_EQ(clone.FTryCount, 5u);
    ASSERT_EQ(clone.GetTags().GetCount(), 1u);
    EXPECT_EQ(clone.GetTags().GetItem(0)->GetName(), "Канал №1");
}

// ---- archives ----

TEST_F(PulsarModbusTest, DailyReadSendsClockCommandAndReadWithNaNAsNull) {
    StartConnected();
    // Puts the device and group names into the full name checked below.
    Device.UpdateTagsNames();
    THistoryTag* tag = History("Суточные архивы", 3);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->GetFullName(), "Dev1.Архивы.Суточные архивы.Канал №3");
    Meter.IsNaN = [](TDateTime t) { return t == PulsarModbusAt(2024, 3, 5); };
    Meter.Requests.clear();
    auto operation = Queue(PulsarModbusAt(2024, 3, 1), PulsarModbusAt(2024, 3, 10), {tag});
    // An archive read begins with the meter's clock: three registers from 0, holding year to
    // second.
    EXPECT_EQ(Hex(Pending()), Hex(Bytes("01 03 00 00 00 03 05 CB")));
    ServeOne();
    // Function 16 writes seven registers (14 bytes, 0E) from register 3: start 18 03 01 00 00 00
    // is 1 March 2024, end 18 03 0A 00 00 00 is 10 March, then 02 for daily and 03 for the
    // channel.
    EXPECT_EQ(Hex(Pending()),
              Hex(Bytes("01 10 00 03 00 07 0E 18 03 01 00 00 00 18 03 0A 00 00 00 02 03 67 52")));
    // Taken before the command is answered, so the pause that starts with the answer lies wholly
    // inside the measured time.
    const auto commandServed = NowAsSignedInt64();
    ServeOne();
    TBytes read;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (read.empty() && std::chrono::steady_clock::now() < until) {
        // One step at a time, with short sleeps between, so the read is noticed soon after the
        // pause ends.
        read = Pending(1);
        if (read.empty()) std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(NowAsSignedInt64() - commandServed, 100);
    // 0x14 is 20 registers from 0x100: ten records of two registers.
    EXPECT_EQ(Hex(read), Hex(Bytes("01 03 01 00 00 14 44 39")));
    ASSERT_TRUE(Drive(*operation));
    EXPECT_TRUE(operation->FSuccess);
    std::vector<std::uint32_t> qualities;
    const auto values = Values(*operation, 0, &qualities);
    ASSERT_EQ(values.size(), 10u);
    for (int d = 1; d <= 10; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(values[d - 1].first, PulsarModbusAt(2024, 3, d));
        if (d == 5) {
            // NaN is not dropped: the day keeps its place with a null value and uncertain quality,
            // so the set still has ten entries.
            EXPECT_TRUE(values[d - 1].second.IsNull());
            EXPECT_EQ(qualities[d - 1], OPC_QUALITY_UNCERTAIN);
        } else {
            EXPECT_FLOAT_EQ(values[d - 1].second.AsDouble(), 300.0 + d);
            EXPECT_EQ(qualities[d - 1], OPC_QUALITY_GOOD);
        }
    }
    // Ten records fit in one chunk, so one clock read and one command serve the whole window.
    EXPECT_EQ(Meter.Count(3, 0), 1u);
    EXPECT_EQ(Meter.Commands().size(), 1u);
    EXPECT_EQ(Device.GetHistOperation(), TPulsarModbusOperation::pmoNone);
}

TEST_F(PulsarModbusTest, HourlyWindowsAreCutAtTheMeterTimeAndTheArchiveDepth) {
    StartConnected();
    THistoryTag* tag = History("Часовые архивы", 1);
    // Ends after the meter's time: cut at its current hour.
    auto late = Queue(PulsarModbusAt(2024, 3, 15, 5), PulsarModbusAt(2024, 3, 16), {tag});
    ASSERT_TRUE(Drive(*late));
    const auto values = Values(*late);
    // The clock says 10:30, so the last record is 10:00, and 05:00 to 10:00 makes six.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values.front().first, PulsarModbusAt(2024, 3, 15, 5));
    EXPECT_EQ(values.back().first, PulsarModbusAt(2024, 3, 15, 10));
    // Reaches back further than the archive: starts 696 hours before its end.
    std::atomic<bool> cancel{false};
    auto deep = Queue(PulsarModbusAt(2024, 1, 1), PulsarModbusAt(2024, 3, 16), {tag}, &cancel);
    ServeOne();  // clock
    // The end is cut to 15 March 10:00. Going back 696 hours, which is 29 days, gives 15 February
    // 10:00 (18 02 0F 0A). The first chunk has ten records and so ends at 19:00 (hour 13 hex). The
    // window has 697 records with both ends, hence 70 chunks.
    EXPECT_EQ(Hex(Pending()),
              Hex(Bytes("01 10 00 03 00 07 0E 18 02 0F 0A 00 00 18 02 0F 13 00 00 01 01 B9 BB")));
    cancel = true;  // the other 69 chunks are not needed here
    ASSERT_TRUE(Drive(*deep));
}

TEST_F(PulsarModbusTest, WindowsFromAdviseTimeDescendingAndSharedByTagsOfOneChannel) {
    StartConnected();
    THistoryTag* hour1 = History("Часовые архивы", 1);
    THistoryTag* hour2 = History("Часовые архивы", 2);
    // Neither start, end nor count: from the advise time to the meter's current period.
    std::unique_ptr<THistoryOperation> open;
    {
        // Built by hand because Queue sets both window ends; here they must stay unset, and the
        // advise time must be in place before the device sees the operation.
        TOPCWriteSectionGuard section;
        open = std::make_unique<THistoryOperation>();
        open->FBound = true;
        open->AddValuesSet(0, hour1);
        open->GetItems(0)->FAdwiseTime = PulsarModbusAt(2024, 3, 15, 7);
        Device.AddHistoryOperation(open.get());
    }
    ASSERT_TRUE(Drive(*open));
    auto values = Values(*open);
    // Hours 7, 8, 9 and 10: the advise time itself is included.
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values.front().first, PulsarModbusAt(2024, 3, 15, 7));
    EXPECT_EQ(values.back().first, PulsarModbusAt(2024, 3, 15, 10));

    // Start after end: the window between them, handed over descending.
    auto reversed = Queue(PulsarModbusAt(2024, 3, 14, 3), PulsarModbusAt(2024, 3, 14, 1), {hour1});
    // The order of start and end chooses the direction: 03:00 down to 01:00, three records.
    ASSERT_TRUE(Drive(*reversed));
    values = Values(*reversed);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values.front().first, PulsarModbusAt(2024, 3, 14, 3));
    EXPECT_EQ(values.back().first, PulsarModbusAt(2024, 3, 14, 1));

    // One channel named twice shares a window; another channel reads after a new clock read.
    Meter.Requests.clear();
    // Three sets need two windows. Both sets of channel 1 are filled from the first; channel 2
    // needs its own command, and a fresh clock read before it.
    auto shared =
        Queue(PulsarModbusAt(2024, 3, 14, 1), PulsarModbusAt(2024, 3, 14, 3), {hour1, hour1, hour2});
    ASSERT_TRUE(Drive(*shared));
    EXPECT_TRUE(shared->FSuccess);
    EXPECT_EQ(Meter.Count(3, 0), 2u);
    ASSERT_EQ(Meter.Commands().size(), 2u);
    EXPECT_EQ(Meter.Commands()[0][20], 1);  // channel
    EXPECT_EQ(Meter.Commands()[1][20], 2);
    for (std::size_t set = 0; set < 3; ++set) EXPECT_EQ(Values(*shared, set).size(), 3u) << set;
}

TEST_F(PulsarModbusTest, ChunksFollowMaxregsFromOneRecordToSixtyTwo) {
    AddTag("Системное время.Год");  // one register: polled whatever "maxregs" is
    struct Case {
        std::uint16_t maxregs;
        std::string firstCommand, read;
        std::size_t commands;
    };
    // The chunk is "maxregs" / 2 records, held to 1..62. With 1 it is still one record, so two
    // registers are read and ten days take ten commands, the first starting and ending on 1 March.
    // With 125 it is 62 records: the read asks for 124 registers (7C) although the window needs
    // ten, and the rest is dropped.
    for (const Case& c : {
             Case{1, "01 10 00 03 00 07 0E 18 03 01 00 00 00 18 03 01 00 00 00 02 03 66 29",
                  "01 03 01 00 00 02 C5 F7", 10},
             Case{125, "01 10 00 03 00 07 0E 18 03 01 00 00 00 18 03 0A 00 00 00 02 03 67 52",
                  "01 03 01 00 00 7C 45 D7", 1},
         }) {
        SCOPED_TRACE(c.maxregs);
        // "maxregs" is changed between Stop and Start, so the blocks are prepared with the new
        // size.
        Device.Stop();
        Device.FMaxRegsCount = c.maxregs;
        Meter.Requests.clear();
        Device.Start(false);  // "maxregs" 1 starts too
        ServeOne();
        // Cleared again after the polled year is served, so what follows belongs to the archive
        // read.
        Meter.Requests.clear();
        auto operation =
            Queue(PulsarModbusAt(2024, 3, 1), PulsarModbusAt(2024, 3, 10), {History("Суточные архивы", 3)});
        ASSERT_TRUE(Drive(*operation));
        EXPECT_EQ(Values(*operation).size(), 10u);
        const auto commands = Meter.Commands();
        ASSERT_EQ(commands.size(), c.commands);
        EXPECT_EQ(Hex(commands.front()), Hex(Bytes(c.firstCommand)));
        // Each command is followed by one read of the value registers.
        EXPECT_EQ(Meter.Count(3, 0x100), c.commands);
        for (const TBytes& r : Meter.Requests)
            if (r[1] == 3 && r[2] == 1) {
                EXPECT_EQ(Hex(r), Hex(Bytes(c.read)));
            }
    }
    // A long window in chunks of 62.
    Meter.Requests.clear();
    auto operation =
        Queue(PulsarModbusAt(2024, 1, 1), PulsarModbusAt(2024, 3, 15), {History("Суточные архивы", 3)});
    // "maxregs" is still 125 here. 1 January to 15 March 2024 is 31 + 29 + 15 = 75 days, read as
    // 62 and 13.
    ASSERT_TRUE(Drive(*operation));
    EXPECT_EQ(Values(*operation).size(), 75u);
    EXPECT_EQ(Meter.Commands().size(), 2u);
}

TEST_F(PulsarModbusTest, FailuresEndTheOperation) {
    StartConnected();
    THistoryTag* tag = History("Суточные архивы", 3);
    // A clock at month 13 is no time: logged, and the read fails.
    Meter.Clock = Bytes("18 0D 0F 0A 1E 00");
    // Month 0D is 13. The window is cut against the meter's time, so without a valid clock no
    // command goes out at all.
    auto badClock = Queue(PulsarModbusAt(2024, 3, 1), PulsarModbusAt(2024, 3, 10), {tag});
    ASSERT_TRUE(Drive(*badClock));
    EXPECT_FALSE(badClock->FSuccess);
    EXPECT_EQ(Values(*badClock).size(), 0u);
    EXPECT_TRUE(Log.Contains("Устройство \"Dev1\": Ошибка при чтении текущего времени из прибора."));
    EXPECT_EQ(Meter.Commands().size(), 0u);
    // The cases below need a valid clock again.
    Meter.Clock = Bytes("18 03 0F 0A 1E 00");

    // Cancelled while the command is on the wire: done, no values.
    std::atomic<bool> cancel{false};
    auto cancelled = Queue(PulsarModbusAt(2024, 3, 1), PulsarModbusAt(2024, 3, 10), {tag}, &cancel);
    ServeOne();  // clock
    // Only looks at the command, which is still unanswered when the flag is set.
    ASSERT_EQ(Pending()[1], 16);
    cancel = true;
    ASSERT_TRUE(Drive(*cancelled));
    // Cancelling counts as a successful end with no values, unlike the failures before and after
    // it. The value registers are not read.
    EXPECT_TRUE(cancelled->FSuccess);
    EXPECT_EQ(Values(*cancelled).size(), 0u);
    EXPECT_EQ(Meter.Count(3, 0x100), 0u);

    // The channel lost mid-read: failed, and the archive blocks are off.
    auto lost = Queue(PulsarModbusAt(2024, 3, 1), PulsarModbusAt(2024, 3, 10), {tag});
    ServeOne();  // clock
    ServeOne();  // command
    Line.SetConnectedState(csDisconnected);
    // Nothing is served any more; the device has to notice the lost channel by itself within three
    // steps.
    for (int i = 0; i < 3 && !lost->GetReady(); ++i) Step();
    ASSERT_TRUE(lost->GetReady());
    EXPECT_FALSE(lost->FSuccess);
    EXPECT_EQ(Values(*lost).size(), 0u);
    // With the blocks disabled, the abandoned archive exchange is not carried on by polling.
    EXPECT_FALSE(Device.GetDateTimeBlock()->GetEnable());
    EXPECT_FALSE(Device.GetArchiveCmdBlock()->GetEnable());
    EXPECT_FALSE(Device.GetArchiveReadBlock()->GetEnable());
    // The device has let go of the operation, so the test may destroy it.
    EXPECT_EQ(Device.GetHistoryOperationsCount(), 0u);
}

TEST(PulsarModbusTime, BorderTimesAndDepths) {
    // 696 hours are exactly 29 days, and the step goes across 29 February of a leap year.
    EXPECT_EQ(PulsarBorderTime(TPulsarPeriod::ppHour, -696, PulsarModbusAt(2024, 3, 15, 10)),
              PulsarModbusAt(2024, 2, 15, 10));
    // Nine steps from the first record reach the tenth, which is how a ten-record window gets its
    // end.
    EXPECT_EQ(PulsarBorderTime(TPulsarPeriod::ppDay, 9, PulsarModbusAt(2024, 3, 1)),
              PulsarModbusAt(2024, 3, 10));
    // February has no day 31, so the result falls on its last day, the 29th in 2024.
    EXPECT_EQ(PulsarBorderTime(TPulsarPeriod::ppMonth, 1, PulsarModbusAt(2024, 1, 31)),
              PulsarModbusAt(2024, 2, 29));
    // Going back past January also moves the year.
    EXPECT_EQ(PulsarBorderTime(TPulsarPeriod::ppMonth, -3, PulsarModbusAt(2024, 2, 1)),
              PulsarModbusAt(2023, 11, 1));
    EXPECT_EQ(PulsarPeriodStart(TPulsarPeriod::ppMonth, PulsarModbusAt(2024, 3, 15, 10)),
              PulsarModbusAt(2024, 3, 1));
    // The hourly depth falls with more channels: 1080 hours are 45 days, 696 are 29. The daily and
    // monthly depths are checked for sixteen channels.
    EXPECT_EQ(PulsarMaxRowsCount(TPulsarPeriod::ppHour, TPulsarModbusType::pmtCH10), 1080);
    EXPECT_EQ(PulsarMaxRowsCount(TPulsarPeriod::ppHour, TPulsarModbusType::pmtCH16), 696);
    EXPECT_EQ(PulsarMaxRowsCount(TPulsarPeriod::ppDay, TPulsarModbusType::pmtCH16), 180);
    EXPECT_EQ(PulsarMaxRowsCount(TPulsarPeriod::ppMonth, TPulsarModbusType::pmtCH16), 60);
}

}  // namespace
}  // namespace orvik
