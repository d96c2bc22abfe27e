#pragma once
// Review pictures of the form bases: the group dialog and the channel panel in a device form.
namespace orvik {

void RegisterFormScreens();

}  // namespace orvik
