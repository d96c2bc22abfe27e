#pragma once
// The host's windows in the program: the settings, about and protection commands of the main
// window, the new-version check with its notice, and the progress window behind core's progress
// hooks. Safe to call more than once.
namespace orvik {

void RegisterHostWindows();

}  // namespace orvik
