// "settings.xml" of the data folder, read as the program reads it at start, its log options
// applied, and written back keeping what it does not know.
#include "core/SettingsUnit.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "fuzz/FuzzSupport.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzRoot();
    fuzz::WriteFuzzFile(GetSettingsFilePath(), data, size);
    AppSettings().Reset();
    LoadAppSettings({});
    ApplyLogSettings();
    SaveAppSettings();
    return 0;
}
