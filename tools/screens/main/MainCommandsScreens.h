#pragma once
// The review pictures of the windows behind the main window's further commands: certificates,
// owen-utils, cryo-utils, iec-utils.
namespace orvik {

void RegisterMainCommandsScreens();

}  // namespace orvik
