/*
 * Pins the binary layout byte by byte, then checks how a running helper takes damaged frames. The
 * first test covers single coded values, the second whole frames of both kinds with their envelope
 * and count. The third needs a helper that can be started: it sends six broken frames and a stop
 * message over one link, and compares the log messages that come back with the frames in the order
 * they were sent.
 */
#include "opcua/UaBatchFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/NodeHelperLink.h"
#include "opcua/NodeLib.h"

namespace orvik::uahelper {
namespace {

using namespace std::chrono_literals;

// Builds the expected bytes from numbers, one byte each, keeping the low 8 bits. Zero bytes are
// kept too, which a string made from a plain literal would lose at the first one.
std::string Bytes(std::initializer_list<unsigned> list) {
    std::string out;
    for (unsigned b : list) out += static_cast<char>(b);
    return out;
}

// The expected strings are written out by hand in little-endian order, so a change of layout shows
// up here and is not mirrored by the test. For instance, -300 is 0xFED4 and must come out as D4 FE
// after its type byte 3.
TEST(UaBatchFrame, EachTypeCodeHasItsValueLayout) {
    const std::uint8_t yes = 7;  // any non-zero byte is true
    const std::int8_t i8 = -2;
    const std::uint8_t u8 = 200;
    const std::int16_t i16 = -300;
    const std::uint16_t u16 = 0xABCD;
    const std::int32_t i32 = -70000;
    const std::uint32_t u32 = 0xDEADBEEF;
    // Negative seconds stand for times before 1970, here one day before. DateTime and Unix time
    // must give the same 8 bytes and differ only in the type byte, 12 against 130.
    const std::int64_t i64 = -5, seconds = -86400;
    const std::uint64_t u64 = 0x0102030405060708ull;
    const float f32 = 1.5f;
    const double f64 = -2.25;
    struct Case {
        std::uint32_t type;
        const void* value;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {uaBoolean, &yes, Bytes({0, 1})},
             {uaSByte, &i8, Bytes({1, 0xFE})},
             {uaByte, &u8, Bytes({2, 200})},
             {uaInt16, &i16, Bytes({3, 0xD4, 0xFE})},
             {uaUInt16, &u16, Bytes({4, 0xCD, 0xAB})},
             {uaInt32, &i32, Bytes({5, 0x90, 0xEE, 0xFE, 0xFF})},
             {uaUInt32, &u32, Bytes({6, 0xEF, 0xBE, 0xAD, 0xDE})},
             {uaInt64, &i64, Bytes({7, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
             {uaUInt64, &u64, Bytes({8, 8, 7, 6, 5, 4, 3, 2, 1})},
             {uaFloat, &f32, Bytes({9, 0, 0, 0xC0, 0x3F})},
             {uaDouble, &f64, Bytes({10, 0, 0, 0, 0, 0, 0, 0x02, 0xC0})},
             {uaString, u"Пуск", Bytes({11, 8, 0, 0, 0, 0xD0, 0x9F, 0xD1, 0x83, 0xD1, 0x81, 0xD0, 0xBA})},
             {uaString, u"", Bytes({11, 0, 0, 0, 0})},
             {uaDateTime, &seconds, Bytes({12, 0x80, 0xAE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
             {uaLocalizedText, u"a", Bytes({20, 1, 0, 0, 0, 'a'})},
             {uaUnixTime, &seconds, Bytes({130, 0x80, 0xAE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
             {uaInt16, nullptr, Bytes({NoValue})},
         }) {
        // The leading x would vanish or move if the function cleared the string or wrote at its
        // start.
        std::string out = "x";  // appended to, never replaced
        EXPECT_TRUE(AppendBinaryValue(out, c.type, c.value)) << c.type;
        EXPECT_EQ(out, "x" + c.expected) << c.type;
    }
    std::string out;
    // Both calls share one string, so the emptiness check at the end proves that neither left a
    // type byte behind before returning false.
    EXPECT_FALSE(AppendBinaryValue(out, 13, &i16));
    EXPECT_FALSE(AppendBinaryValue(out, 0x200B, &i16));  // no arrays
    EXPECT_TRUE(out.empty());
}

TEST(UaBatchFrame, FramesCarryEnvelopeKindCountAndRecords) {
    TBatchFrame values(FrameValues);
    // A frame without records is already complete: its length is 5, one byte of kind and four of
    // count.
    EXPECT_EQ(values.Bytes(), Bytes({5, 0, 0, 0, FrameValues, 0, 0, 0, 0}));
    const std::int16_t v = 5;
    std::string value;
    ASSERT_TRUE(AppendBinaryValue(value, uaInt16, &v));
    values.AddValue(0x0201, 0x80000000u, 1000, value);
    values.AddValue(3, 0x40000000u, 0, "");  // no value yet: status and time only
    EXPECT_EQ(values.Count(), 2u);
    // The length 41 is 5 for kind and count, 19 for the first record (16 bytes of handle, status
    // and time, then 3 of value) and 17 for the second, whose value is the single NoValue byte.
    EXPECT_EQ(values.Bytes(), Bytes({41, 0, 0, 0, FrameValues, 2, 0, 0, 0,
                                     // handle, status, time 1000.0, Int16 5
                                     1, 2, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x40, 0x8F, 0x40, 3, 5, 0,
                                     // handle, status, time 0, none
                                     3, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, NoValue}));

    TBatchFrame nodes(FrameNodes);
    nodes.AddNode({.Handle = 1,
                   .Id = 500,
                   .Type = uaDouble,
                   .Access = 3,
                   .UpdateWithoutChanges = true,
                   .Name = "T",
                   .Path = "A.B",
                   .Description = ""});
    // The length 32 is 5 for kind and count, 11 for handle, id, type, access and flags, then 5, 7
    // and 4 for the texts. The empty description still takes its four-byte size, and id 500
    // appears as F4 01.
    EXPECT_EQ(nodes.Bytes(),
              Bytes({32, 0, 0, 0, FrameNodes, 1, 0,   0, 0, 1, 0, 0,   0,   0xF4, 1, 0, 0, 10,
                     3,  1, 1, 0, 0,          0, 'T', 3, 0, 0, 0, 'A', '.', 'B',  0, 0, 0, 0}));
}

// The helper refuses a frame it cannot read whole, says so in the log, and goes on serving.
TEST(UaBatchFrame, TheHelperRefusesBrokenFramesAndKeepsServing) {
    // The callbacks below hold references to these four, so they are declared before the link and
    // destroyed after it.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> logs;
    bool stopped = false;
    nodelib::THelperLink link(
        [&](const nlohmann::json& m) {
            std::lock_guard g(lock);
            if (m.value("t", "") == "log") logs.push_back(m.value("text", ""));
            if (m.value("t", "") == "stopped") stopped = true;
            cv.notify_all();
        },
        [&](const platform::TExitStatus&) {
            // An exit is recorded as a log entry, so the wait further down ends at once when the
            // helper dies instead of running into its time limit.
            std::lock_guard g(lock);
            logs.push_back("exited");
            cv.notify_all();
        });
    std::string error;
    ASSERT_TRUE(link.Start({}, error)) << error;

    // Gives a damaged body a length that matches it. The channel can then still find where each
    // frame ends, and the fault lies inside the body alone.
    auto envelope = [](const std::string& body) {
        const auto size = static_cast<std::uint32_t>(body.size());
        return Bytes({size & 0xFF, size >> 8 & 0xFF, size >> 16 & 0xFF, size >> 24}) + body;
    };
    std::string cut = TBatchFrame(FrameValues).Bytes();
    {
        TBatchFrame frame(FrameValues);
        const std::u16string text = u"длинный текст";
        std::string value;
        ASSERT_TRUE(AppendBinaryValue(value, uaString, text.c_str()));
        frame.AddValue(0, 0, 0, value);
        const std::string whole = frame.Bytes().substr(4);
        // The text is 25 bytes in UTF-8 and its size field still says so, but only 22 bytes
        // follow.
        cut = envelope(whole.substr(0, whole.size() - 3));  // the text's end is missing
    }
    std::string badType = TBatchFrame(FrameValues).Bytes().substr(4);
    badType[1] = 1;  // one record
    // The 16 zero bytes are handle, status and time, which puts 13 where the type byte belongs;
    // AppendBinaryValue refuses that code, so the record is put together by hand.
    badType += std::string(16, '\0') + Bytes({13, 0});
    TBatchFrame nodes(FrameNodes);
    nodes.AddNode({.Handle = 0, .Id = 1, .Type = uaInt16, .Name = "T", .Path = "", .Description = ""});
    const std::string nodesBody = nodes.Bytes().substr(4);
    const std::vector<std::string> broken{
        envelope(Bytes({FrameValues, 1, 0})),                         // short header
        cut,                                                          // text past the end
        envelope(badType),                                            // unknown type code
        envelope(nodesBody.substr(0, nodesBody.size() - 1)),          // short node record
        envelope(TBatchFrame(FrameValues).Bytes().substr(4) + "??"),  // bytes past the records
        envelope(Bytes({0x7F, 0, 0, 0, 0})),                          // unknown kind
    };
    for (const std::string& frame : broken) ASSERT_TRUE(link.SendFrame(frame));
    // Sent after all the broken frames, so the stopped reply shows that the helper went on reading
    // past them.
    ASSERT_TRUE(link.Send({{"t", "stop"}}));
    std::unique_lock g(lock);
    EXPECT_TRUE(cv.wait_for(g, 60s, [&] { return stopped || (!logs.empty() && logs.back() == "exited"); }));
    EXPECT_TRUE(stopped);
    // The lock is still held from the wait, so no callback can add to the logs while they are
    // compared.
    ASSERT_EQ(logs.size(), broken.size());
    for (std::size_t i = 0; i < logs.size(); ++i) {
        // The expected kind follows the order of the broken list: index 3 is the node record, the
        // last entry has the unknown kind 0x7F, printed as 127, and the others are values frames.
        const unsigned kind = i + 1 < logs.size() ? (i == 3 ? FrameNodes : FrameValues) : 0x7F;
        EXPECT_EQ(logs[i].rfind("Кадр канала OPC UA (вид " + std::to_string(kind) + ") отклонён: ", 0), 0u)
            << i << ": " << logs[i];
    }
    // The callbacks take this lock, so one that arrives during Close would block if it were still
    // held.
    g.unlock();
    link.Close(3000ms);
}

}  // namespace
}  // namespace orvik::uahelper
