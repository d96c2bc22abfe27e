// The Pulsar counter's daily archive as an OPC HDA client reads it: the counter on the pty of its
// simulator, polled by the program's run next to the server tests' Modbus device, and a
// synchronous raw read through the server object made by ProgID.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "channels/ComPort.h"
#include "drivers/heat/PulsarModbus.h"
#include "foundation/OPCQuality.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/PtySim.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The fixture builds a configuration with one serial channel and one counter that holds a single
// current-value tag, while a simulator answers on the other end of the pty. The test acts as the
// client: it waits for that tag to turn good, asks for a handle to a daily archive item by name,
// and reads the same ten days twice, with text bounds and with FILETIME bounds. Both reads must
// give the same stamps, values and qualities. SetUp starts the simulator before the channel is
// made, because the channel's port name is the simulator's pty path.
class PulsarModbusHda : public test::OpcServerObjectFixture {
protected:
    void SetUp() override {
        // The meter keeps local time; MSK-3 makes its records fixed UTC stamps.
        FixTimeZone("MSK-3");
        OpcServerObjectFixture::SetUp();

        // The clock stands at 15 March, later than the ten March days the test reads, and nan-day
        // 5 yields the record the test expects as null on 5 March.
        Sim = std::make_unique<test::TPtySim>(
            ORVIK_PULSAR_MODBUS_SIM, "pulsar-modbus-sim",
            std::vector<std::string>{"--clock", "2024-03-15 10:30:00", "--nan-day", "5", "--seconds", "120"});
        ASSERT_FALSE(Sim->Path().empty()) << Sim->Output();
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetName("COM");
        channel->SetPortName(Sim->Path());
        channel->SetTimeout(1000);
        channel->SetInterval(10);
        auto device = std::make_unique<TPulsarModbusCounter>();
        device->Init();
        device->SetName("P1");
        // The device gets a plain pointer to the channel, so this must come before the move into
        // Config; the move passes on ownership and leaves the object at the same address.
        device->SetChannel(0, channel.get());
        Config.GetChannels().Add(std::move(channel));
        const TPulsarModbusParam* param = device->FindParam("Текущие значения.Канал №1");
        ASSERT_TRUE(param);
        auto group = std::make_unique<TGroup>(true);
        group->SetName(param->FGroupName);
        auto tag = device->CreateTagFromParam(*param);
        tag->SetPeriod(0, 100);
        tag->SetGroup(group.get());
        // Current is taken before release() empties the pointer. The tag keeps a plain pointer to
        // its group in the same way, so the group moves into the device only after SetGroup.
        Current = tag.get();
        device->GetGroups().Add(std::move(group));
        device->AddTag(tag.release());
        Config.GetDevices().Add(std::move(device));
        Config.GetDevices().UpdateTagsNames();
    }
    void TearDown() override {
        OpcServerObjectFixture::TearDown();
        // The simulator goes last, so the pty still has its other end while the base fixture tears
        // down.
        Sim.reset();
    }

    std::unique_ptr<test::TPtySim> Sim;
    TTag* Current = nullptr;  // owned by the device

private:
};

OPCHDA_TIME TextTime(const std::string& text) {
    OPCHDA_TIME t;
    t.bString = 1;
    t.szTime = text;
    return t;
}

// The value counts 100-nanosecond steps from 1601 UTC, so one day is 864000000000.
OPCHDA_TIME FileTime(std::uint64_t value) {
    OPCHDA_TIME t;
    t.ftTime = UInt64ToFileTime(value);
    return t;
}

TEST_F(PulsarModbusHda, ADailyRawReadReturnsTheSimulatorsRecords) {
    // A failed ASSERT inside the lambda leaves only the lambda, not the test body.
    test::RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        // A good current value shows that the counter has answered a poll before its archive is
        // asked for.
        ASSERT_TRUE(test::WaitUntil([&] { return Current->GetQuality() == OPC_QUALITY_GOOD; }, 60s))
            << Sim->Output();
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        // The 7 is the client's own handle and comes back as hClient in the answer. The fixture
        // makes no tag for this archive item.
        ASSERT_EQ(server->GetItemHandles(std::vector<std::string>{"P1.Архивы.Суточные архивы.Канал №3"},
                                         std::vector<OPCHANDLE>{7}, &handles, &errors),
                  S_OK);
        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);

        // 01.03.2024 00:00 in MSK-3 is 29.02.2024 21:00 UTC (Unix 1709240400).
        constexpr std::uint64_t FirstStamp = 133537140000000000ull, Day = 864000000000ull;
        // FirstStamp is (1709240400 + 11644473600) * 10000000, the second term being the seconds
        // from 1601 to 1970.
        struct Case {
            const char* name;
            OPCHDA_TIME start, end;
        };
        const Case cases[] = {
            {"text", TextTime("01.03.2024 00:00:00"), TextTime("10.03.2024 00:00:00")},
            {"filetime", FileTime(FirstStamp), FileTime(FirstStamp + 9 * Day)},
        };
        // The case is copied because ReadRaw takes the addresses of both times and the table is
        // const.
        for (Case c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<OPCHDA_ITEM> items;
            // With bounds, so the record at the end time is in the answer too.
            ASSERT_EQ(read->ReadRaw(&c.start, &c.end, 0, 1, handles, &items, &errors), S_OK) << Sim->Output();
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(errors[0], S_OK);
            EXPECT_EQ(items[0].hClient, 7u);
            // 1 to 10 March with both ends is ten records; the size checks are fatal because the
            // loop below indexes all three arrays.
            ASSERT_EQ(items[0].pvDataValues.size(), 10u);
            ASSERT_EQ(items[0].pftTimeStamps.size(), 10u);
            ASSERT_EQ(items[0].pdwQualities.size(), 10u);
            for (std::size_t k = 0; k < 10; ++k) {
                const int day = static_cast<int>(k) + 1;
                SCOPED_TRACE(day);
                EXPECT_EQ(FileTimeToUInt64(items[0].pftTimeStamps[k]), FirstStamp + k * Day);
                // Day 5 is k = 4, stamped FirstStamp + 4 * Day, which is 4 March 21:00 UTC.
                if (day == 5) {
                    // The simulator's NaN record.
                    EXPECT_TRUE(items[0].pvDataValues[k].IsNull());
                    EXPECT_EQ(items[0].pdwQualities[k], static_cast<DWORD>(OPC_QUALITY_UNCERTAIN));
                } else {
                    // Channel 3, March: 3300 + day.
                    EXPECT_FLOAT_EQ(static_cast<float>(items[0].pvDataValues[k].AsDouble()),
                                    3300.0f + static_cast<float>(day));
                    EXPECT_EQ(items[0].pdwQualities[k], static_cast<DWORD>(OPC_QUALITY_GOOD));
                }
            }
        }
    });
}

}  // namespace
}  // namespace orvik
