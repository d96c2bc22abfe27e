// A device's settings imported from a CSV file, as the Modbus device reads its groups, blocks and
// tags (the import reads into a copy and takes it over only when the whole file was read).
#include "core/DeviceImportCSVUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "fuzz/FuzzSupport.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        SetMessageBoxHook([](const std::string&, const std::string&, TMessageBoxIcon) {});
        return fuzz::FuzzRoot() + "/import.csv";
    }();
    fuzz::WriteFuzzFile(path, data, size);
    TModbusDevice device;
    device.Init();
    device.ImportFrom(path);
    return 0;
}
