#pragma once
// The review pictures of the small dialogs and the value dialog: statistics, find-tag, tags-list,
// value-form-bool, value-form-float, devices-by-channel.
namespace orvik {

void RegisterSmallDialogsScreens();

}  // namespace orvik
