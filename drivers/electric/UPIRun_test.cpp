// The USPD driver on its simulator's pseudo-terminal: a whole run, and the answer faults the
// simulator can make, each seen as the device's message and its tags' quality.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drivers/electric/Sem3DeviceUnit.h"
#include "foundation/OPCQuality.h"
#include "tests/support/PtySim.h"
#include "tests/support/SerialDeviceRun.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

class UPIRun : public test::TSerialDeviceRun {
protected:
    // The channel's thread goes first: it may still hold the device's task in its queue, and the
    // device frees that task when it stops.
    void TearDown() override {
        Processing.reset();
        if (Channel) Channel->Stop();
        TSerialDeviceRun::TearDown();
    }
    TSem3Device& StartOn(const std::string& path) {
        return StartDevice<TSem3Device>(path, "Канал УСПД", "УСПД", [](TSem3Device& device) {
            auto group = std::make_unique<TGroup>(true);
            group->SetName("G");
            TGroup* g = group.get();
            device.GetGroups().Add(group.release());
            auto* tag = new TUPITag();
            tag->SetName("P");
            tag->FDeviceNumber = 2;
            tag->FChannelNumber = 4;
            tag->SetPeriod(0, 200);
            tag->SetGroup(g);
            device.AddTag(tag);
            device.FDateTimePeriod = 200;
            device.FTryDelay = 100;
        });
    }
    TTag* Time(TDevice& device) {
        for (std::size_t i = 0; i < device.GetSystemTags().GetCount(); ++i)
            if (TTag* tag = device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == "Время")
                return tag;
        return nullptr;
    }
    // The device on a simulator with these switches on its time answers: the device's message is
    // logged; a communication failure marks the user's tags 24; an error answer leaves the time
    // unread and gives 12 to the time block's tags alone, so the user's tag still reads good.
    void ExpectFault(const std::vector<std::string>& switches, bool commFailure, const std::string& message) {
        std::vector<std::string> arguments{"--pty", "--seconds", "120", "--fault-func", "0x0001"};
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        test::TPtySim sim(ORVIK_USPD_SIM, "uspd-sim", arguments);
        ASSERT_FALSE(sim.Path().empty()) << sim.Output();
        auto& device = StartOn(sim.Path());
        EXPECT_TRUE(Log.WaitFor("Устройство \"УСПД\": " + message + ".", 1, 60000)) << switches[0];
        if (commFailure) {
            EXPECT_TRUE(
                WaitUntil([&] { return Tag(device, "P")->GetQuality() == OPC_QUALITY_COMM_FAILURE; }, 60s));
            return;
        }
        EXPECT_TRUE(WaitUntil([&] { return Time(device)->GetQuality() == OPC_QUALITY_DEVICE_FAILURE; }, 60s))
            << switches[0] << ": " << Time(device)->GetQuality();
        EXPECT_TRUE(Time(device)->GetValue().IsNull());
        EXPECT_TRUE(WaitUntil([&] { return Tag(device, "P")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    }
};

TEST_F(UPIRun, ReadsTheSimulator) {
    test::TPtySim sim(ORVIK_USPD_SIM, "uspd-sim", {"--pty", "--seconds", "120", "--value", "2:4=42.5"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path());
    ASSERT_TRUE(WaitUntil([&] { return Tag(device, "P")->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_EQ(Tag(device, "P")->GetValue().AsDouble(), 42.5);
    ASSERT_TRUE(WaitUntil([&] { return Time(device)->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_LT(std::abs(Time(device)->GetValue().AsDateTime().Value() - TDateTime::Now().Value()), 1.0 / 24);
    // Information, password (none needed: status 0), information again, then the readings.
    EXPECT_TRUE(
        sim.WaitOutput("uspd-sim: request 00D0 cc 1\nuspd-sim: request 00E0 cc 2\n"
                       "uspd-sim: request 00D0 cc 3\n",
                       60s))
        << sim.Output();
}

TEST_F(UPIRun, WrongControlCode) {
    ExpectFault({"--fault", "control"}, true, "Несовпадение контрольного кода пакета!");
}

TEST_F(UPIRun, WrongLengthField) {
    ExpectFault({"--fault", "length"}, true,
                "Некорректный пакет, количество байт 22 не соотвествует указанному в пакете 23");
}

TEST_F(UPIRun, WrongFunction) {
    ExpectFault({"--fault", "function"}, false, "Несовпадение кодов функций в запросе и ответе!");
}

// An error status to the meter readings: their tag takes the block's 12 while the clock reads on.
TEST_F(UPIRun, ErrorStatusOnReadings) {
    test::TPtySim sim(ORVIK_USPD_SIM, "uspd-sim",
                      {"--pty", "--seconds", "120", "--status", "8", "--status-func", "0x00F1"});
    ASSERT_FALSE(sim.Path().empty()) << sim.Output();
    auto& device = StartOn(sim.Path());
    EXPECT_TRUE(Log.WaitFor(
        "Устройство \"УСПД\": Устройство ответило кодом ошибки \"Ошибка задания параметров\"!.", 1, 60000));
    EXPECT_TRUE(WaitUntil([&] { return Tag(device, "P")->GetQuality() == OPC_QUALITY_DEVICE_FAILURE; }, 60s))
        << Tag(device, "P")->GetQuality();
    EXPECT_TRUE(Tag(device, "P")->GetValue().IsNull());
    EXPECT_TRUE(WaitUntil([&] { return Time(device)->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
}

TEST_F(UPIRun, ErrorStatus) {
    ExpectFault({"--status", "5", "--status-func", "0x0001"}, false,
                "Устройство ответило кодом ошибки \"Данные не достоверны, не проходит контроль ОЗУ(ПЗУ)\"!");
}

}  // namespace
}  // namespace orvik
