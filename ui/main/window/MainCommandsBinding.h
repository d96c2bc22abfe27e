#pragma once
// The main window's further commands: the certificates dialog, the configuration's folder, the
// run-mode commands on the selected device or tag ("Обновить", stopping or resuming its polling,
// writing a tag by hand) and the protocol tool windows of the hidden menu "Утилиты".
namespace orvik {

// Binds the commands in every main window made from now on (safe to call again).
void RegisterMainCommands();

}  // namespace orvik
