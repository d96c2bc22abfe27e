/*
 * Fills the log viewer's main window with made-up server messages and registers it as
 * "diagnostics". No pipe is opened: messages made by the same Prepare functions are handed
 * straight to the window's pipe client. The version goes first, then the tree of sources, then the
 * log records.
 */
#include "tools/screens/diagnostics/DiagnosticsScreens.h"

#include <QWidget>

#include <mutex>

#include "diagnostics/DiagnosticsForm.h"
#include "foundation/PipeLogs.h"
#include "tools/screens/Screens.h"

namespace orvik::diagnostics {

namespace {
// What a server with one channel and one broker sends on connect.
std::string FakeSourcesDocument() {
    using namespace PipeSourcesTexts;
    // K1 is the one channel and the broker the one MQTT entry, while the OPC DA group stays empty.
    // The captions are spliced in as they are, so they must be valid inside XML attributes.
    return std::string("<root><sources><source caption=\"") + Application +
           "\" name=\"APPLICATION\"/><group caption=\"" + Channels +
           "\"><source caption=\"K1\" name=\"K1\"/></group><group caption=\"" + MQTT +
           "\"><source caption=\"Брокер\" name=\"Брокер\"/></group><group caption=\"" + OPCDA +
           "\"/><group caption=\"" + OPCUA + "\"><group caption=\"" + LibraryEvents +
           "\"><source caption=\"" + ClientPart + "\" name=\"CLEVENTS\"/><source caption=\"" + ServerPart +
           "\" name=\"SRVEVENTS\"/></group><source caption=\"" + Server +
           "\" name=\"Server\"/></group></sources></root>";
}

// A fresh stream for each message holds that message whole, with nothing left over from the one
// before.
void Feed(TMainForm& form, const TPipeBuffer& message) {
    TPipeStream stream;
    stream.Append(message.data(), message.size());
    form.GetPipeClient().OnPipeMessage(stream);
}

std::unique_ptr<QWidget> MakeFedWindow() {
    auto form = std::make_unique<TMainForm>();
    Feed(*form, PrepareVersionMessage());
    Feed(*form, PrepareSourcesMessage(FakeSourcesDocument()));
    const char* lines[] = {"Запуск Orvik, version is (1.0.0.0)", "Загружена конфигурация demo.cfx",
                           "Запуск опроса устройств", "Сервер OPC UA запущен"};
    // Fixed times, with seconds running from 0 to 3, keep the picture the same on every run.
    int second = 0;
    for (const char* line : lines)
        Feed(*form, PrepareLogMessage(
                        TLogRecord("APPLICATION", TDateTime::Encode(2024, 3, 5, 14, 7, second++, 42), line)));
    form->Refresh();
    return form;
}
}  // namespace

void RegisterDiagnosticsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("diagnostics", MakeFedWindow,
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven}});
    });
}

}  // namespace orvik::diagnostics
