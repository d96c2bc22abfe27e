#pragma once
// Review pictures of the Omni tag form and of the SPbus device and tag forms.
namespace orvik {

void RegisterOmniSpBusScreens();

}  // namespace orvik
