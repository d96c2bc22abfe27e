// orvik_screens <folder>: builds every registered window and writes <folder>/<name>.png for review.
// The status is 1 when a window could not be built or written.
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticsScreens.h"
#include "ui/base/Application.h"
#include "ui/base/BaseScreens.h"
#include "ui/base/Screens.h"
#include "ui/forms/AbakFormsScreens.h"
#include "ui/forms/DeviceFormScreens.h"
#include "ui/forms/ElectricMeterFormScreens.h"
#include "ui/forms/FormScreens.h"
#include "ui/forms/HeatMeterFormScreens.h"
#include "ui/forms/InstrumentFormScreens.h"
#include "ui/forms/MQTTSNMPFormScreens.h"
#include "ui/forms/MQTTScreens.h"
#include "ui/forms/MercuryFormScreens.h"
#include "ui/forms/ModbusFormScreens.h"
#include "ui/forms/ModbusTagScreens.h"
#include "ui/forms/OPCClientFormScreens.h"
#include "ui/forms/OmniSpBusScreens.h"
#include "ui/forms/SystemFormScreens.h"
#include "ui/forms/TagFormScreens.h"
#include "ui/main/CatalogueBuildersBinding.h"
#include "ui/main/ChannelsScreens.h"
#include "ui/main/ClipboardBinding.h"
#include "ui/main/FileCommandsBinding.h"
#include "ui/main/HostWindows.h"
#include "ui/main/MainCommandsBinding.h"
#include "ui/main/MainScreens.h"
#include "ui/main/OPCServersScreens.h"
#include "ui/main/ServerSettingsScreens.h"
#include "ui/main/SmallDialogs.h"
#include "ui/main/ViewScreens.h"

namespace {
inline constexpr const char* Usage = "usage: orvik_screens <folder>\n";
inline constexpr const char* Written = "orvik_screens: %zu of %zu screens written to %s\n";
inline constexpr const char* Failure = "orvik_screens: %s\n";
}  // namespace

int main(int argc, char** argv) {
    // Qt takes its own switches (-platform…) out of the arguments first.
    orvik::TOrvikApplication app(argc, argv);
    if (argc != 2) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string folder = argv[1];
    orvik::RegisterBaseScreens();
    orvik::RegisterMainScreens();
    orvik::diagnostics::RegisterDiagnosticsScreens();
    orvik::RegisterViewScreens();
    orvik::RegisterServerSettingsScreens();
    orvik::RegisterHostScreens();
    orvik::RegisterMainCommandsScreens();
    orvik::RegisterChannelsScreens();
    orvik::RegisterFormScreens();
    orvik::RegisterOPCServersScreens();
    orvik::RegisterMQTTScreens();
    orvik::RegisterTagFormScreens();
    orvik::RegisterSmallDialogsScreens();
    orvik::RegisterModbusFormScreens();
    orvik::RegisterModbusTagScreens();
    orvik::RegisterDeviceFormScreens();
    orvik::RegisterOmniSpBusScreens();
    orvik::RegisterInstrumentFormScreens();
    orvik::RegisterFileCommandsScreens();
    orvik::RegisterMQTTSNMPFormScreens();
    orvik::RegisterClipboardScreens();
    orvik::RegisterCatalogueBuildersScreens();
    orvik::RegisterSystemFormScreens();
    orvik::RegisterAbakFormsScreens();
    orvik::RegisterOPCClientFormScreens();
    orvik::RegisterMercuryFormScreens();
    orvik::RegisterElectricMeterFormScreens();
    orvik::RegisterHeatMeterFormScreens();
    // Last: the kinds that no screen above shows get one picture of their form each.
    orvik::RegisterEveryDeviceFormScreen();
    const std::vector<std::string> failures = orvik::WriteScreens(folder);
    for (const std::string& failure : failures) std::fprintf(stderr, Failure, failure.c_str());
    const std::size_t total = orvik::RegisteredScreens().size();
    std::printf(Written, total - failures.size(), total, folder.c_str());
    return failures.empty() ? 0 : 1;
}
