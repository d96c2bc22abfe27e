#pragma once
// The editing commands in the main window: their dialogs as Qt forms (the catalogue, the device,
// group and tag forms, the several-tags dialog) and the actions that run them.
class QWidget;

namespace orvik {

class IEditDialogs;

// The Qt forms of the editing commands, owned by owner.
IEditDialogs& MakeEditDialogs(QWidget& owner);
// Binds the commands in every main window made from now on (safe to call again).
void RegisterEditCommands();

}  // namespace orvik
