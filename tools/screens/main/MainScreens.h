#pragma once
// The main window's review pictures.
#include "tools/screens/Screens.h"

namespace orvik {

void RegisterMainScreens();
// What the screen checker allows every picture of the main window.
TScreenAllowances MainWindowAllowances();

}  // namespace orvik
