#pragma once
// The file commands in the main window: the file dialogs they ask, the recent files at the end of
// "Файл", and the actions that run them.
namespace orvik {

// Binds the commands in every main window made from now on (safe to call again).
void RegisterFileCommands();

}  // namespace orvik
