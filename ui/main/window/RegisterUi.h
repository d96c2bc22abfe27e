#pragma once
// Gives the program its windows: the desktop shape's hooks of the runner. Called by the program's
// main after RegisterAll(); without it the desktop shape runs without windows, as the service does.
namespace orvik {

void RegisterUi();

}  // namespace orvik
