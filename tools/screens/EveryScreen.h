#pragma once
// Registers the review picture of every window, in the order the screenshot tool writes them.
namespace orvik {

void RegisterEveryScreen();

}  // namespace orvik
