#pragma once
// The main window's review pictures.
namespace orvik {

void RegisterMainScreens();

}  // namespace orvik
