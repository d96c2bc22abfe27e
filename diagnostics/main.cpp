// diagnostics: the live log viewer. Takes no arguments; reaches the server only through the log
// socket of the data folder.
#include "diagnostics/DiagnosticsForm.h"
#include "foundation/ExceptionTracker.h"
#include "foundation/OSUnit.h"
#include "platform/HostInfo.h"
#include "ui/base/Application.h"

int main(int argc, char** argv) {
    orvik::TOrvikApplication app(argc, argv);
    app.setApplicationDisplayName(QString::fromUtf8(orvik::diagnostics::FormTexts::Caption));
    orvik::platform::TKernelInfo kernel;
    orvik::platform::GetKernelInfo(kernel);
    orvik::SetExceptionReportOSText(
        orvik::diagnostics::ReportOSText(orvik::GetOSVersionName(), kernel.Release));
    orvik::TExceptionTracker tracker;
    orvik::diagnostics::TMainForm form;
    form.show();
    return app.exec();
}
