#pragma once
// The clipboard in the main window: the engine over the window's tree, list and the system
// clipboard, its commands bound, and Ctrl+Up and Ctrl+Down in the list.
namespace orvik {

// Binds the commands in every main window made from now on (safe to call again).
void RegisterClipboardCommands();

}  // namespace orvik
