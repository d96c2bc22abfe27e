#pragma once
// The review picture of the columns dialog.
namespace orvik {

void RegisterViewScreens();

}  // namespace orvik
