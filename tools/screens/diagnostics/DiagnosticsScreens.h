#pragma once

namespace orvik::diagnostics {

// "diagnostics": the log viewer's window fed by a fake server.
void RegisterDiagnosticsScreens();

}  // namespace orvik::diagnostics
