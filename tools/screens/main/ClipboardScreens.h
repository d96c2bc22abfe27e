#pragma once
// The clipboard's review picture: a device group pasted into itself in the main window.
namespace orvik {

void RegisterClipboardScreens();

}  // namespace orvik
