/*
 * Brings the registrations of the separate screen groups together behind one call, so that a
 * caller who needs the whole set does not have to know the groups. It first sets the application's
 * display name, then runs the groups' functions one after another. The place of a call in that run
 * matters: a new group belongs before the closing call for the device forms, which fills in what
 * the groups before it leave out.
 */
#include "tools/screens/EveryScreen.h"

#include <QGuiApplication>

#include "tools/screens/base/BaseScreens.h"
#include "tools/screens/diagnostics/DiagnosticsScreens.h"
#include "tools/screens/forms/AbakFormsScreens.h"
#include "tools/screens/forms/DeviceFormScreens.h"
#include "tools/screens/forms/ElectricMeterFormScreens.h"
#include "tools/screens/forms/FormScreens.h"
#include "tools/screens/forms/HeatMeterFormScreens.h"
#include "tools/screens/forms/InstrumentFormScreens.h"
#include "tools/screens/forms/MQTTSNMPFormScreens.h"
#include "tools/screens/forms/MQTTScreens.h"
#include "tools/screens/forms/MercuryFormScreens.h"
#include "tools/screens/forms/ModbusFormScreens.h"
#include "tools/screens/forms/ModbusTagScreens.h"
#include "tools/screens/forms/OPCClientFormScreens.h"
#include "tools/screens/forms/OmniSpBusScreens.h"
#include "tools/screens/forms/SystemFormScreens.h"
#include "tools/screens/forms/TagFormScreens.h"
#include "tools/screens/main/CatalogueBuildersScreens.h"
#include "tools/screens/main/ChannelsScreens.h"
#include "tools/screens/main/ClipboardScreens.h"
#include "tools/screens/main/FileCommandsScreens.h"
#include "tools/screens/main/HostScreens.h"
#include "tools/screens/main/MainCommandsScreens.h"
#include "tools/screens/main/MainScreens.h"
#include "tools/screens/main/OPCServersScreens.h"
#include "tools/screens/main/ServerSettingsScreens.h"
#include "tools/screens/main/SmallDialogsScreens.h"
#include "tools/screens/main/ViewScreens.h"
#include "ui/main/window/Main.h"

namespace orvik {

// Keeps no note of an earlier call: a second one would run each registration again. Call it once,
// before the registered screens are read.
void RegisterEveryScreen() {
    // The windows show under the program's name, as the program shows them.
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(MainTexts::AppTitle));
    // The run is a plain list of calls, with no table behind it: including a group's header
    // registers nothing until its function is called here too.
    RegisterBaseScreens();
    RegisterMainScreens();
    diagnostics::RegisterDiagnosticsScreens();
    RegisterViewScreens();
    RegisterServerSettingsScreens();
    RegisterHostScreens();
    RegisterMainCommandsScreens();
    RegisterChannelsScreens();
    RegisterFormScreens();
    RegisterOPCServersScreens();
    RegisterMQTTScreens();
    RegisterTagFormScreens();
    RegisterSmallDialogsScreens();
    RegisterModbusFormScreens();
    RegisterModbusTagScreens();
    RegisterDeviceFormScreens();
    RegisterOmniSpBusScreens();
    RegisterInstrumentFormScreens();
    RegisterFileCommandsScreens();
    RegisterMQTTSNMPFormScreens();
    RegisterClipboardScreens();
    RegisterCatalogueBuildersScreens();
    RegisterSystemFormScreens();
    RegisterAbakFormsScreens();
    RegisterOPCClientFormScreens();
    RegisterMercuryFormScreens();
    RegisterElectricMeterFormScreens();
    RegisterHeatMeterFormScreens();
    // Last: the kinds that no screen above shows get one picture of their form each.
    RegisterEveryDeviceFormScreen();
}

}  // namespace orvik
