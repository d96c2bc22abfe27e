#pragma once
// The screens of the windows' base: a sample dialog with a refused number. Registering again does
// nothing.
namespace orvik {

void RegisterBaseScreens();

}  // namespace orvik
