#pragma once
// The file commands in the main window: the file dialogs they ask, the recent files at the end of
// "Файл", the actions that run them, and the picture of a device form opened from a template.
namespace orvik {

// Binds the commands in every main window made from now on (safe to call again).
void RegisterFileCommands();
void RegisterFileCommandsScreens();

}  // namespace orvik
