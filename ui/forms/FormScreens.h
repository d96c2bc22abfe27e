#pragma once
// Review pictures of the form bases: the group dialog, the channel panel in a device form and the
// device catalogue.
namespace orvik {

void RegisterFormScreens();

}  // namespace orvik
