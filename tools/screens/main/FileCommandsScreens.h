#pragma once
// The file commands' review picture: a device form opened from a template.
namespace orvik {

void RegisterFileCommandsScreens();

}  // namespace orvik
