/*
 * Builds two pictures of one Modbus device form, the device page and the poll block page. Each
 * call refills a static configuration with a TCP gateway, creates a form, and sets up the device
 * the form holds, including its three blocks, before choosing the page.
 */
#include "tools/screens/forms/ModbusFormScreens.h"

#include <QTabWidget>

#include <memory>
#include <mutex>

#include "channels/EthernetChannel.h"
#include "core/Config.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "tools/screens/Screens.h"
#include "ui/forms/modbus/ModbusFormUnit.h"

namespace orvik {

namespace {
// A TCP gateway carrying RTU frames and a Modbus device "Насосная" on it with three poll blocks, the
// last one fixed; the form shows the page given.
std::unique_ptr<QWidget> ModbusFormLook(int page) {
    static TConfiguration config;
    // Both screens use this configuration, so without the clearing the second picture would find
    // two gateways named "Шлюз TCP".
    config.Clear();
    SetConfiguration(&config);
    auto tcp = std::make_unique<TEthernetChannel>();
    tcp->SetName("Шлюз TCP");
    tcp->SetHost("192.168.0.20");
    // Kept because the move below empties the local pointer, while the device still needs the
    // channel.
    TChannel* gateway = tcp.get();
    config.GetChannels().Add(std::move(tcp));

    RegisterModbusDeviceForm();
    auto form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, false);
    auto& device = dynamic_cast<TModbusDevice&>(*form->GetDevice());
    device.SetName("Насосная");
    device.SetDescription("Насосы второго подъёма");
    device.FID = 17;
    device.SetChannel(0, gateway);
    device.SetRTUOverIP(0, true);
    struct Block {
        const char* name;
        int cmd, start, count;
        bool fixed;
    };
    // Commands 3, 1 and 4 read holding registers, coils and input registers. With start and count
    // the blocks cover addresses 0 to 19, 100 to 115 and 200 to 207, so their ranges stay apart.
    for (const Block& b : {Block{"Давления", 3, 0, 20, false}, Block{"Состояния", 1, 100, 16, false},
                           Block{"Счётчики", 4, 200, 8, true}}) {
        auto block = std::make_unique<TModbusBlock>();
        block->SetName(b.name);
        // Narrowed from int to a byte; the commands in the table fit.
        block->FCmd = static_cast<std::uint8_t>(b.cmd);
        block->SetStartReg(b.start);
        block->SetCount(b.count);
        block->FFixed = b.fixed;
        device.GetReadBlocks().Add(std::move(block));
    }
    form->findChild<QTabWidget*>("PageControl")->setCurrentIndex(page);
    return form;
}
}  // namespace

void RegisterModbusFormScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("device-form-modbus", [] { return ModbusFormLook(0); });
        RegisterScreen("device-form-modbus-blocks", [] { return ModbusFormLook(1); });
    });
}

}  // namespace orvik
