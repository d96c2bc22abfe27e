#pragma once
// Gives the program its windows: the desktop shape's hooks of the runner. Called by the program's
// main after RegisterAll(); without it the desktop shape runs without windows, as the service does.
#include <string>

namespace orvik {

enum class TMessageBoxIcon;

void RegisterUi();

// The core's message boxes (a save or load that failed, a CSV exchange's refusals) as the desktop
// shape shows them: through the message seam, on the main thread; the caller has logged the text.
void ShowCoreMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon);

}  // namespace orvik
