#pragma once
// The file commands' review pictures: a device form opened from a template, and the boxes of a save,
// an open and a CSV import that failed.
namespace orvik {

void RegisterFileCommandsScreens();

}  // namespace orvik
