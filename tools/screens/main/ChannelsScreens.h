#pragma once
// The channels dialog's review pictures.
namespace orvik {

void RegisterChannelsScreens();

}  // namespace orvik
