// One minute (or the seconds given) of two Modbus devices, one on Modbus TCP and one on RTU over
// TCP, polling a slave that answers garbage: the run must end without a crash or a sanitizer
// report, with bad packets counted. Prints the counters of each device.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "channels/Channel.h"
#include "channels/EthernetChannel.h"
#include "channels/ExecuteThreadUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "drivers/modbus/ModbusTasksPool.h"
#include "foundation/Logs.h"
#include "tests/support/ModbusGarbage.h"

using namespace orvik;

namespace {
std::uint64_t Counter(TSystemTag* tag) {
    return tag->GetValue().AsUInt64();
}
}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, so such an argument makes the sleep below end
    // at once.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // Writing to a socket whose other end has closed raises SIGPIPE, which by default would kill
    // the process and end the run early.
    std::signal(SIGPIPE, SIG_IGN);
    // The clock is the seed, so runs started at different seconds are seeded differently.
    test::TModbusGarbage garbage(static_cast<unsigned>(std::time(nullptr)));
    // The lambda holds garbage by reference, so garbage must be declared before peer in order to
    // outlive it.
    test::TScriptedTcpPeer peer([&](const test::TBytes& request) { return garbage.Answer(request); });

    // Devices are given raw channel pointers; declaring channels first means they are destroyed
    // after the devices.
    std::vector<std::unique_ptr<TEthernetChannel>> channels;
    std::vector<std::unique_ptr<TModbusDevice>> devices;
    for (bool rtu : {false, true}) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetName(rtu ? "RTU" : "TCP");
        channel->SetHost("127.0.0.1");
        channel->SetPort(peer.GetPort());
        channel->SetTimeout(150);
        channel->SetInterval(20);
        channel->SetReconnectPeriod(200);
        auto device = std::make_unique<TModbusDevice>();
        device->Init();
        device->SetName(rtu ? "MB_RTU" : "MB_TCP");
        device->SetChannel(0, channel.get());
        // Apart from the names, this flag is the only setting that differs between the two passes;
        // both channels connect to the same peer port.
        device->SetRTUOverIP(0, rtu);
        device->FDefPeriod = {20, 20};
        device->FDefTryDelay = 0;
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        // Taken before the move below empties group, because every tag still needs the pointer.
        TGroup* g = group.get();
        device->GetGroups().Add(std::move(group));
        for (int i = 0; i < 12; ++i) {
            auto tag = std::make_unique<TModbusRegister>();
            tag->SetName("T" + std::to_string(i));
            // Tags 0 to 9 are words at addresses 0 to 9, tag 10 is a word far from them at 300,
            // and tag 11 is a boolean in the msRC space at address 11.
            tag->SetVarType(i == 11 ? varBoolean : varWord);
            tag->FSpaceType = i == 11 ? msRC : msRHR;
            tag->FAddr = static_cast<std::uint16_t>(i == 10 ? 300 : i);
            tag->SetGroup(g);
            tag->SetFullName(device->GetName() + ".G." + tag->GetName());
            device->AddTag(tag.release());
        }
        channels.push_back(std::move(channel));
        devices.push_back(std::move(device));
    }

    StartLogs();
    RegisterModbusTasksPool();
    CreateModbusTasksPool();
    SetPollingRunning(true);
    auto tcpThread = std::make_unique<TEthernetThread>();
    for (auto& channel : channels) {
        tcpThread->AddChannel(channel.get());
        channel->Start();
    }
    tcpThread->Start();
    std::vector<TDevice*> list;
    for (auto& device : devices) {
        device->Start(false);
        list.push_back(device.get());
    }
    auto processing = std::make_unique<TProcessDevicesThread>(list);
    processing->Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The two threads were given raw pointers to devices and channels, so they are destroyed
    // before either is stopped, and the pool is freed only after that.
    processing.reset();
    tcpThread.reset();
    for (auto& device : devices) device->Stop();
    for (auto& channel : channels) channel->Stop();
    FreeModbusTasksPool();
    SetPollingRunning(false);
    StopLogs();

    int result = 0;
    for (auto& device : devices) {
        const auto sent = Counter(device->GetSentTag()), received = Counter(device->GetRecTag()),
                   good = Counter(device->GetGoodTag()), bad = Counter(device->GetBadTag());
        std::printf("%s: sent %llu, received %llu, good %llu, bad %llu\n", device->GetName().c_str(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                    static_cast<unsigned long long>(good), static_cast<unsigned long long>(bad));
        // One failing device is enough for exit code 1: with received 480 and bad 0 the garbage
        // was never counted as bad, and with received 0 nothing was tested.
        if (received == 0 || bad == 0) result = 1;
    }
    return result;
}
