// A configuration file loaded as the program loads it (plain or enciphered form), with the Modbus
// device's own loader behind its device elements.
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/DeviceImportCSVUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/Dispatcher.h"
#include "fuzz/FuzzSupport.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TConfiguration* config = [] {
        SetMainDispatcher(nullptr);
        SetMessageBoxHook([](const std::string&, const std::string&, TMessageBoxIcon) {});
        RegisterModbusDevice();
        // Lives to the end of the process, as the program's own configuration does.
        auto* made = new TConfiguration();
        SetConfiguration(made);
        return made;
    }();
    static const std::string path = fuzz::FuzzRoot() + "/fuzz.cfx";
    fuzz::WriteFuzzFile(path, data, size);
    (void)config->LoadConfig(path);
    config->Clear();
    return 0;
}
