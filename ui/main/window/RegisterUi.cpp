#include "ui/main/window/RegisterUi.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fmt/printf.h>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/OPCWriteSection.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/ScopeGuard.h"
#include "platform/Display.h"
#include "ui/base/Application.h"
#include "ui/base/Messages.h"
#include "ui/base/QtDispatcher.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/SimpleTagFormUnit.h"
#include "ui/forms/flow/AbakFormsUnit.h"
#include "ui/forms/flow/OmniFormsUnit.h"
#include "ui/forms/flow/SpBusFormsUnit.h"
#include "ui/forms/io/DCONFormsUnit.h"
#include "ui/forms/io/InstrumentFormsUnit.h"
#include "ui/forms/io/MeterFormsUnit.h"
#include "ui/forms/meters/ElectricMeterFormsUnit.h"
#include "ui/forms/meters/HeatMeterFormsUnit.h"
#include "ui/forms/meters/MercuryFormsUnit.h"
#include "ui/forms/modbus/ModbusFormUnit.h"
#include "ui/forms/modbus/ModbusTagFormUnit.h"
#include "ui/forms/sources/MQTTFormsUnit.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"
#include "ui/forms/sources/OPCClientFormsUnit.h"
#include "ui/forms/sources/SNMPFormsUnit.h"
#include "ui/forms/sources/SystemFormsUnit.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/dialogs/OPCServersFormUnit.h"
#include "ui/main/dialogs/ServerSettingsDialogs.h"
#include "ui/main/dialogs/SmallDialogs.h"
#include "ui/main/window/CatalogueBuildersBinding.h"
#include "ui/main/window/ClipboardBinding.h"
#include "ui/main/window/EditCommandsBinding.h"
#include "ui/main/window/FileCommandsBinding.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/MainCommandsBinding.h"
#include "ui/main/window/ViewSettings.h"

namespace orvik {

namespace {
constexpr const char* ProgramName = "orvik";
// How often a core box looks whether a stop was asked for.
constexpr std::chrono::milliseconds StopWatchPeriod{100};

// The windows of the desktop shape: the application object, its dispatcher, the main window.
class TDesktopShape : public IDesktopShape {
public:
    TDesktopShape() : FArgv{FProgram.data(), nullptr} {
        FApp = std::make_unique<TOrvikApplication>(FArgc, FArgv.data());
        FApp->setApplicationDisplayName(QString::fromUtf8(MainTexts::AppTitle));
        FDispatcher = std::make_unique<TQtDispatcher>();
        // A browse's questions are asked on the main thread, whose wait window keeps serving it.
        SetBrowseQuestionHook(MakeBrowseQuestionHook(*FDispatcher));
        // Only the desktop shows the core's boxes; the service has its log alone.
        SetMessageBoxHook(ShowCoreMessageBox);
        // A client's connect or disconnect reaches the window's run control on the main thread.
        RunnerHooks().ClientStart = [this] { FDispatcher->Post([this] { ClientStart(); }); };
        RunnerHooks().ClientStop = [this] {
            FDispatcher->Post([this] {
                if (FWindow) FWindow->Stop();
            });
        };
    }
    ~TDesktopShape() override {
        RunnerHooks().ClientStart = nullptr;
        RunnerHooks().ClientStop = nullptr;
        SetBrowseQuestionHook(nullptr);
        SetMessageBoxHook(nullptr);
        FWindow.reset();
        SetAppViewSettings(nullptr);
        FDispatcher.reset();
        FApp.reset();
    }
    TDesktopShape(const TDesktopShape&) = delete;
    TDesktopShape& operator=(const TDesktopShape&) = delete;

    IDispatcher& Dispatcher() override { return *FDispatcher; }

    void ShowWindows() override {
        // After the configuration, also in observer mode and when a stop came meanwhile: the end saves them.
        if (!FViewSettings) {
            FViewSettings = std::make_unique<TAppViewSettings>();
            FViewSettings->LoadSettings();
            SetAppViewSettings(FViewSettings.get());
        }
        if (FWindow || FDispatcher->GetQuit()) return;
        FWindow = std::make_unique<TMainForm>();
        FWindow->show();
        // A client that came during the load has waited for the configuration.
        if (std::exchange(FClientWaits, false) && OPCClientsCount() > 0) ClientStart();
    }

    void Run() override { FDispatcher->Run(); }
    void Quit() override { FDispatcher->Quit(); }

    void ForcedExit() override {
        if (FWindow) FWindow->ForceExit();
    }
    // Also after a forced exit, which ends the loop that this follows.
    void CloseWindows() override {
        FWindow.reset();
        if (FViewSettings) {
            FViewSettings->SaveSettings();
            SetAppViewSettings(nullptr);
            FViewSettings.reset();
        }
    }

private:
    void ClientStart() {
        if (!FWindow) {
            FClientWaits = true;
            return;
        }
        try {
            FWindow->Start(false);
        } catch (const std::exception&) {
            // Logged by the start; a client's start shows no box.
        }
    }

    std::string FProgram = ProgramName;
    int FArgc = 1;
    std::array<char*, 2> FArgv;
    std::unique_ptr<TOrvikApplication> FApp;
    std::unique_ptr<TQtDispatcher> FDispatcher;
    std::unique_ptr<TMainForm> FWindow;
    std::unique_ptr<TAppViewSettings> FViewSettings;
    bool FClientWaits = false;
};

std::unique_ptr<IDesktopShape> MakeDesktopShape() {
    // Qt aborts on a display it cannot open: say which one instead.
    const char* platformName = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if ((!platformName || !*platformName) && display && *display && !std::getenv("WAYLAND_DISPLAY") &&
        !platform::CanReachXDisplay(display))
        throw Exception(fmt::sprintf(RunnerTexts::NoDisplay, display));
    return std::make_unique<TDesktopShape>();
}
}  // namespace

void ShowCoreMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon) {
    // The start's load waits for its box, and a stop waits for the start: a stop closes the box.
    if (GetStopRequested()) return;
    QTimer stopWatch;
    QObject::connect(&stopWatch, &QTimer::timeout, [] {
        if (!GetStopRequested()) return;
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    stopWatch.start(StopWatchPeriod);
    // A box of the start's load comes before the main window: closing it, the only window, must
    // not end the program.
    const bool quits = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const TScopeGuard restore([quits] { QGuiApplication::setQuitOnLastWindowClosed(quits); });
    switch (icon) {
        case TMessageBoxIcon::mbError:
            Messages().Error(caption, text);
            return;
        case TMessageBoxIcon::mbWarning:
            Messages().Warning(caption, text);
            return;
        case TMessageBoxIcon::mbInformation:
            Messages().Information(caption, text);
            return;
    }
}

void RegisterUi() {
    RunnerHooks().MakeDesktop = MakeDesktopShape;
    RegisterServerSettingsDialogs();
    RegisterHostWindows();
    RegisterMainCommands();
    RegisterChannelsForm();
    RegisterOPCServersDialogs();
    RegisterSimpleTagForm();
    RegisterEditCommands();
    RegisterSmallDialogs();
    RegisterModbusDeviceForm();
    RegisterModbusTagForm();
    RegisterDCONForms();
    RegisterMeterForms();
    RegisterOmniForms();
    RegisterSpBusForms();
    RegisterCatalogueTagForms();
    RegisterInstrumentForms();
    RegisterFileCommands();
    RegisterMQTTForms();
    RegisterSNMPForms();
    RegisterClipboardCommands();
    RegisterCatalogueBuilders();
    RegisterSystemForms();
    RegisterAbakForms();
    RegisterOPCClientForms();
    RegisterMercuryForms();
    RegisterElectricMeterForms();
    RegisterHeatMeterForms();
}

}  // namespace orvik
