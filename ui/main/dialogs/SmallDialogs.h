#pragma once
// The main window's companion windows (the tags found, the tag search, the statistics and the
// devices by channel), made with every main window in that order, and the commands that show them.
namespace orvik {

// Makes the companions and binds their commands in every main window made from now on.
void RegisterSmallDialogs();

}  // namespace orvik
