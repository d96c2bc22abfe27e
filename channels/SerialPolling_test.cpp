// A device polled through a real serial channel on a pty, driven by the processing thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "channels/ComPort.h"
#include "channels/ExecuteThreadUnit.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "tests/support/DeviceFixtures.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {

TEST(SerialPolling, BlocksGoOutInTurnAndTheDeviceTellsWhenTheLineGoesQuiet) {
    setenv("ALLUSERSPROFILE", test::MakeTempDir("serialpolling").c_str(), 1);
    ResetPathCache();
    StartLogs();
    DeviceEnvironment().SerialSettings = [](TChannel* c) -> TComPortSettings* {
        auto* serial = dynamic_cast<TSerialChannel*>(c);
        return serial ? const_cast<TComPortSettings*>(serial->GetDriverSettings()) : nullptr;
    };
    test::TPtyPair line;
    TSerialChannel channel;
    channel.SetName("Канал №1");
    channel.SetPortName(line.GetSlavePath());
    channel.SetTimeout(
        1000);  // long enough that a responder stalled by a loaded machine is not taken for a lost answer
    channel.SetInterval(4);
    channel.SetDelay(10);
    test::TTestDevice device;
    device.Init();
    device.SetChannel(0, &channel);
    for (const char* name : {"A", "B", "C"}) device.AddBlock(name, 1000);
    channel.Start();
    device.Start(false);
    TProcessDevicesThread thread({&device});
    thread.Start();

    // The responder answers each one-byte request with one byte; it never sees a second request
    // before it has answered the first.
    std::mutex seenLock;
    std::vector<int> seen;
    auto seenCount = [&] {
        std::lock_guard g(seenLock);
        return seen.size();
    };
    std::atomic<bool> answer{true};
    std::atomic<bool> stop{false};
    std::thread responder([&] {
        while (!stop) {
            const test::TBytes request = line.Read(1, 50);
            if (request.empty()) continue;
            {
                std::lock_guard g(seenLock);
                seen.push_back(request[0]);
            }
            if (!answer) continue;
            // Nothing more may come while this request is unanswered.
            EXPECT_TRUE(line.Read(1, 30).empty());
            line.Write({0x55});
        }
    });
    auto waitFor = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    const std::string logFile = GetAppLogsPath() + "/orvik_" + DateToStr(TDateTime::Now()) + "_1.txt";
    EXPECT_TRUE(waitFor([&] { return seenCount() >= 6; }));
    EXPECT_TRUE(waitFor([&] {
        return test::ReadFile(logFile).find("Устройство \"Устройство\": Есть связь.") != std::string::npos;
    }));
    answer = false;
    EXPECT_TRUE(waitFor([&] {
        return test::ReadFile(logFile).find("Устройство \"Устройство\": Не отвечает.") != std::string::npos;
    }));
    answer = true;
    EXPECT_TRUE(waitFor([&] {
        const std::string text = test::ReadFile(logFile);
        return text.rfind("Есть связь.") > text.find("Не отвечает.");
    }));
    stop = true;
    responder.join();
    thread.Stop();
    channel.Stop();
    device.Stop();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 6), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    DeviceEnvironment() = TDeviceEnvironment{};
    StopLogs();
}

}  // namespace orvik
